"""The real vantorel where no StatusNotifierWatcher runs: it keeps running with its menu on the
bus, registers as soon as a watcher appears, and quits with exit code 0. Without any display it
runs headless."""
import signal
import subprocess
import unittest

from gi.repository import GLib

import harness
from harness import wait_until


class NoWatcherTest(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop(watcher=False)
        self.addCleanup(self.desktop.close)

    def test_runs_without_a_watcher_and_registers_when_one_appears(self):
        app = self.desktop.launch()
        app.find_item()
        app.port()
        self.assertIsNone(app.proc.poll(), app.log())
        self.assertEqual(app.props()["Title"], "Vantorel")
        app.click("Start Sharing")
        self.assertTrue(wait_until(lambda: app.get("/status")["sharing"]))

        self.desktop.start_watcher()
        self.assertTrue(wait_until(lambda: any(
            app.owner_pid(item.partition("/")[0]) == app.proc.pid
            for item in self.desktop.registered_items())), app.log())

        app.click("Quit Vantorel")
        self.assertEqual(app.wait_exit(), 0, app.log())
        self.assertTrue(wait_until(
            lambda: "UNREGISTERED" in harness.read_file(self.desktop.watcher_log)))

    def test_a_watcher_without_a_host_is_no_tray(self):
        self.desktop.start_watcher(host=False)
        app = self.desktop.launch()
        app.find_item()
        self.assertTrue(wait_until(lambda: harness.visible_windows(self.desktop, "Vantorel")),
                        app.log())
        # A host registers, as a panel does when it starts: the tray takes over.
        self.desktop.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                          "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierHost-1",)))
        self.assertTrue(wait_until(lambda: not harness.visible_windows(self.desktop, "Vantorel")))
        self.assertIsNone(app.proc.poll())

    def test_an_xembed_tray_that_comes_and_goes_hides_and_shows_the_window(self):
        app = self.desktop.launch()
        app.find_item()
        self.assertTrue(wait_until(lambda: harness.visible_windows(self.desktop, "Vantorel")),
                        app.log())
        tray = self.desktop.spawn(["trayer", "--edge", "top", "--align", "right"],
                                  env=self.desktop.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: not harness.visible_windows(self.desktop, "Vantorel")),
                        app.log())
        # The tray goes away once the icon sits in it: a tray that vanishes while GTK is still
        # docking the icon can cause an X error, on which GDK ends the process (a known limit).
        self.assertTrue(wait_until(lambda: harness.docked_icon(self.desktop)))
        tray.terminate()
        tray.wait(10)
        self.assertTrue(wait_until(lambda: harness.visible_windows(self.desktop, "Vantorel")),
                        "exit status %r\n%s" % (app.proc.poll(), app.log()))
        self.assertIsNone(app.proc.poll())

    def test_without_a_display_it_runs_headless(self):
        env = dict(self.desktop.env)
        env.pop("DISPLAY")
        proc = subprocess.Popen([harness.BIN], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stderr.close)
        self.assertEqual(proc.stderr.readline(), "vantorel: no display (neither DISPLAY nor "
                         "WAYLAND_DISPLAY is set); running headless\n")
        self.assertEqual(proc.stdout.readline(), "Not sharing\n")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(harness.WAIT), 0)


if __name__ == "__main__":
    unittest.main()
