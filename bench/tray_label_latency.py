#!/usr/bin/python3
"""How long a change of the coordinator's state takes to reach the tray menu on the bus: the real
vantorel under Xvfb with a private session bus and the test-side watcher (tests/tray/harness.py),
sharing the display; a viewer joins (a /stream connection on loopback) and the menu is polled over
com.canonical.dbusmenu every 5 ms until its status line counts that viewer. The viewer count is
sampled by the once-a-second tick, so the figure spreads over about a second.

usage: bench/tray_label_latency.py [BINARY] [JOINS]"""
import os
import random
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tray"))
os.environ.setdefault("VANTOREL_BIN",
                      sys.argv[1] if len(sys.argv) > 1 else "build/release/vantorel")
import harness  # noqa: E402
from test_menu import stream_viewer  # noqa: E402

joins = int(sys.argv[2]) if len(sys.argv) > 2 else 10
desktop = harness.Desktop(watcher=True)
try:
    app = desktop.launch()
    app.find_item()
    port = app.port()
    harness.wait_until(lambda: app.find("Start Sharing"))
    app.click("Start Sharing")
    assert harness.wait_until(lambda: app.get("/status")["sharing"])
    samples = []
    viewers = []
    for n in range(1, joins + 1):
        viewers.append(stream_viewer(port))
        joined = time.monotonic()
        pattern = re.compile(r"Sharing .* · %d viewers?$" % n)
        assert harness.wait_until(lambda: any(pattern.match(label) for _, _, label, _, _
                                              in app.entries()), step=0.005)
        samples.append((time.monotonic() - joined) * 1000)
        time.sleep(random.uniform(0, 1))  # join at another point of the tick's second
    print("joins: %d  min %.0f ms  median %.0f ms  max %.0f ms" % (
        joins, min(samples), statistics.median(samples), max(samples)))
    for viewer in viewers:
        viewer.close()
finally:
    desktop.close()
