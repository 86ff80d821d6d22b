"""The real vantorel where the desktop lets it down: a tray that goes away, an X server that
goes away, no file manager. Nothing here may leave a GTK or GDK CRITICAL on stderr."""
import os
import signal
import subprocess
import unittest

import harness
from harness import wait_until


def trayer(desktop):
    return desktop.spawn(["trayer", "--edge", "top", "--align", "right"], env=desktop.env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class DesktopGoesAwayTest(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop(watcher=False)
        self.addCleanup(self.desktop.close)

    def test_an_xembed_tray_and_a_watcher_that_go_away_leave_no_critical(self):
        tray = trayer(self.desktop)
        app = self.desktop.launch()
        self.assertTrue(wait_until(lambda: harness.docked_icon(self.desktop)), app.log())
        app.find_item()
        app.port()
        # A StatusNotifier host takes over from the XEmbed icon, then leaves again.
        self.desktop.start_watcher()
        self.assertTrue(wait_until(lambda: self.desktop.registered_items()), app.log())
        self.desktop.watcher.terminate()
        self.desktop.watcher.wait(10)
        self.assertTrue(wait_until(lambda: harness.docked_icon(self.desktop)), app.log())
        # The tray leaves too, and the icon changes while no tray shows it.
        tray.terminate()
        tray.wait(10)
        self.assertTrue(wait_until(lambda: harness.visible_windows(self.desktop, "Vantorel")),
                        app.log())
        self.assertTrue(wait_until(lambda: app.find("Start Sharing")[1].get("enabled", True)))
        app.click("Start Sharing")
        self.assertTrue(wait_until(lambda: app.get("/status")["sharing"]))
        tray = trayer(self.desktop)
        self.assertTrue(wait_until(lambda: harness.docked_icon(self.desktop)), app.log())
        app.click("Quit Vantorel")
        self.assertEqual(app.wait_exit(), 0, app.log())
        self.assertNotIn("CRITICAL", app.log())

    def test_the_x_server_going_away_is_logged_before_the_exit(self):
        app = self.desktop.launch()
        app.find_item()
        app.port()
        xvfb = self.desktop.procs[0]
        xvfb.send_signal(signal.SIGTERM)
        xvfb.wait(10)
        self.assertEqual(app.wait_exit(), 1, app.log())
        display = self.desktop.env["DISPLAY"]
        self.assertIn("vantorel[app] error: lost the X server %s (" % display, app.log())


class NoFileManagerTest(unittest.TestCase):
    def test_show_in_files_without_a_file_manager_only_logs(self):
        desktop = harness.Desktop(watcher=True)
        self.addCleanup(desktop.close)
        # An xdg-open that records being called: it must not be.
        bin_folder = os.path.join(desktop.tmp, "bin")
        os.mkdir(bin_folder)
        calls = os.path.join(desktop.tmp, "xdg-open.log")
        with open(os.path.join(bin_folder, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >> %s\n' % calls)
        os.chmod(os.path.join(bin_folder, "xdg-open"), 0o755)
        desktop.env["PATH"] = bin_folder + ":" + desktop.env["PATH"]
        # No application is registered for folders in the test's own data folders.
        desktop.env["XDG_DATA_HOME"] = os.path.join(desktop.tmp, "data")
        desktop.env["XDG_DATA_DIRS"] = os.path.join(desktop.tmp, "nodata")
        app = desktop.launch()
        app.find_item()
        app.port()
        app.click("Upload Folder", "Show in Files")
        self.assertTrue(wait_until(lambda: "No file manager found" in app.log()), app.log())
        self.assertIn("vantorel[app] default: No file manager found", app.log())
        self.assertEqual(harness.read_file(calls), "")
        self.assertNotIn("CRITICAL", app.log())


if __name__ == "__main__":
    unittest.main()
