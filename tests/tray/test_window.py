"""The real vantorel where no tray exists (no StatusNotifierWatcher, no XEmbed tray): the menu as
the "Vantorel" window, read and driven through its accessibility tree, its screenshots, and the
tray taking over once a watcher appears."""
import os
import re
import unittest

import harness
from harness import wait_until
from test_menu import stream_viewer, upload


class NoTrayWindowTest(unittest.TestCase):
    # One desktop for the whole file: the AT-SPI client of this process keeps its first bus.
    @classmethod
    def setUpClass(cls):
        cls.desktop = harness.Desktop(watcher=False, screen="1024x768x24", accessibility=True)
        cls.app = cls.desktop.launch()
        cls.window = harness.Window(cls.app)
        cls.app.find_item()
        cls.port = cls.app.port()
        cls.address = cls.app.address()
        cls.shots = os.environ.get("VANTOREL_SCREENSHOTS", cls.desktop.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def screenshot(self, name):
        """Saves the window's picture; returns its lines of text (bands of dark pixels)."""
        shown = harness.visible_windows(self.desktop, "Vantorel")
        self.assertTrue(shown, "the window is not shown")
        pixels = harness.screenshot(self.desktop, shown[0], os.path.join(self.shots, name))
        return harness.text_rows(pixels)

    def test_window_shows_the_menu_and_follows_the_model(self):
        self.assertTrue(wait_until(self.window.showing), self.app.log())
        self.assertTrue(harness.visible_windows(self.desktop, "Vantorel"))
        self.assertTrue(wait_until(lambda: self.window.find("combo box",
                                                            "Display 1 (main) 1024×768")))
        folder = os.path.join(self.desktop.tmp, "Pictures", "Vantorel Uploads")
        lines = [re.sub(re.escape(folder) + r"/\S+", "<folder>", line)
                 for line in self.window.lines()]
        self.assertEqual(lines, [
            "Not sharing",
            "",  # the stream line's place, kept while not sharing
            "[ Copy %s ]" % self.address,
            "[ Show Join Page ]",
            "------------",
            "Source",
            "<Display 1 (main) 1024×768> v",
            "[ Refresh Sources ]",
            "[ Start Sharing ]",
            "Let Viewers Look Back",
            "[x] Let Viewers Look Back",
            "[ Forget Earlier Screens ]",
            "------------",
            "Uploads",
            "[ ] Uploads",
            "Upload Folder",
            "<folder>",
            "[ Choose Folder… ]",
            "[ Show in Files ]",
            "One Folder per Participant",
            "[ ] One Folder per Participant",
            "------------",
            "[ Check for Updates… ]  (disabled)",
            "[ Vantorel Help ]",
            "[ Quit Vantorel ]",
        ])
        print("\n-- window just launched --\n" + "\n".join(self.window.lines()))
        # Drawn: a line of pixels for each line of text, the main button one band of its own.
        self.assertGreaterEqual(len(self.screenshot("window-launched.png")), 14)

        # Start Sharing, then two viewers: the labels follow the coordinator, and the button
        # stays where it was clicked.
        before = self.window.extents("push button", "Start Sharing")
        self.window.press("push button", "Start Sharing")
        self.assertTrue(wait_until(lambda: self.app.get("/status")["sharing"]))
        self.assertTrue(self.window.wait_for("push button", "Stop Sharing"))
        self.assertTrue(self.window.wait_for("label", r"(Wi-Fi|Ethernet) · .*"))
        self.assertEqual(self.window.extents("push button", "Stop Sharing"), before)
        viewers = [stream_viewer(self.port), stream_viewer(self.port)]
        self.assertTrue(self.window.wait_for("label", r"Sharing Display 1 .* · 2 viewers"))
        self.assertTrue(self.window.wait_for(
            "label", r"(Wi-Fi|Ethernet) · \d+ fps · 2 viewers · \d+ Mbps"))
        print("\n-- window sharing with two viewers --\n" + "\n".join(self.window.lines()))
        self.screenshot("window-sharing.png")
        for viewer in viewers:
            viewer.close()
        self.window.press("push button", "Stop Sharing")
        self.assertTrue(wait_until(lambda: not self.app.get("/status")["sharing"]))

        # Uploads on, one file in: the count lines and the upload address.
        self.window.press("toggle button", "Uploads")
        self.assertTrue(wait_until(lambda: self.app.get("/upload/status")["enabled"]))
        self.assertEqual(upload(self.port, "Sam", "photo.jpg"), 201)
        self.assertTrue(self.window.wait_for("label", r"Uploads: 1 file, 0 MB, 1 participant"))
        self.assertTrue(self.window.wait_for("label", r"Last: Sam \(1 file\)"))
        self.assertTrue(self.window.wait_for(
            "push button", "Copy " + re.escape(self.address) + "upload/"))
        self.assertTrue(self.window.find("toggle button", "Uploads")[3])
        print("\n-- window with uploads on and a count line --\n" + "\n".join(self.window.lines()))
        self.screenshot("window-uploads.png")
        self.window.press("toggle button", "Uploads")
        self.assertTrue(wait_until(lambda: not self.app.get("/upload/status")["enabled"]))

        # The drop-down is the Source choice; the copy button copies its address.
        self.window.press("push button", "Copy " + self.address)
        address = self.address
        self.assertTrue(wait_until(lambda: harness.clipboard(self.desktop) == address))

    def test_z_watcher_takes_over_then_quit_exits_zero(self):
        self.assertTrue(wait_until(self.window.showing))
        self.desktop.start_watcher()
        self.assertTrue(wait_until(lambda: any(
            self.app.owner_pid(item.partition("/")[0]) == self.app.proc.pid
            for item in self.desktop.registered_items())), self.app.log())
        self.assertTrue(wait_until(lambda: not harness.visible_windows(self.desktop,
                                                                        "Vantorel")))
        self.assertFalse(self.window.showing())
        self.app.find_item()
        self.app.click("Quit Vantorel")
        self.assertEqual(self.app.wait_exit(), 0, self.app.log())


if __name__ == "__main__":
    unittest.main()
