"""One vantorel per user: a second start asks the running one to show its window and ends at once
with exit code 0, before it could start a server. Closing the window only hides it."""
import os
import signal
import subprocess
import unittest

from gi.repository import GLib

import harness
from harness import wait_until


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        # A tray is there, so the first instance starts with its window hidden; a window manager
        # closes windows the way a user does (Alt+F4).
        self.desktop = harness.Desktop(watcher=True)
        self.addCleanup(self.desktop.close)
        self.desktop.start_window_manager()

    def second_start(self):
        second = subprocess.run([harness.BIN], env=self.desktop.env, capture_output=True,
                                text=True, timeout=harness.WAIT)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("vantorel: already running; showing its window\n", second.stderr)
        self.assertNotIn("listening on port", second.stderr)

    def test_second_start_shows_the_first_ones_window_and_ends(self):
        first = self.desktop.launch()
        first.find_item()
        port = first.port()
        self.assertEqual(harness.visible_windows(self.desktop, "Vantorel"), [])

        self.second_start()
        shown = wait_until(lambda: harness.visible_windows(self.desktop, "Vantorel"))
        self.assertTrue(shown, first.log())

        # Closing hides the window; the program keeps serving, and the next start shows it again.
        def closed():
            subprocess.run(["xdotool", "windowactivate", "--sync", shown[0], "key", "alt+F4"],
                           env=self.desktop.env, check=True, timeout=10)
            return wait_until(lambda: not harness.visible_windows(self.desktop, "Vantorel"),
                              timeout=harness.WAIT / 4)
        # A key that reaches the window before the window manager has taken it is lost; a user
        # presses again.
        self.assertTrue(any(closed() for _ in range(4)), first.log())
        self.assertIsNone(first.proc.poll())
        self.assertFalse(first.get("/status")["sharing"])
        self.second_start()
        self.assertTrue(wait_until(lambda: harness.visible_windows(self.desktop, "Vantorel")))
        self.assertEqual(first.port(), port)

    def test_dbus_activation_starts_the_program_and_shows_its_window(self):
        # What a launcher does for a D-Bus-activatable application: Activate on its name, which
        # the bus starts from the service file when nothing owns it yet.
        self.desktop.call("com.kelvaro.vantorel", "/com/kelvaro/vantorel",
                          "org.freedesktop.Application", "Activate",
                          GLib.Variant("(a{sv})", ({},)), timeout=int(harness.WAIT * 1000))
        pid = self.desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                GLib.Variant("(s)", ("com.kelvaro.vantorel",)), "(u)")[0]
        self.addCleanup(os.kill, pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: harness.visible_windows(self.desktop, "Vantorel")))

    def test_headless_runs_are_not_single_instance(self):
        first = self.desktop.launch()
        first.find_item()
        headless = subprocess.Popen([harness.BIN, "--headless"], env=self.desktop.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(headless.wait, 10)
        self.addCleanup(headless.stdout.close)
        self.assertTrue(wait_until(lambda: headless.stdout.readline().startswith("http://")))
        self.assertIsNone(headless.poll())
        headless.terminate()


if __name__ == "__main__":
    unittest.main()
