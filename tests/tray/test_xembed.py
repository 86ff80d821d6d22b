"""The real vantorel with no StatusNotifierWatcher but an XEmbed tray (trayer): the icon docks in
the tray, a click opens the real GtkMenu, and a screenshot shows one line of text per entry."""
import os
import subprocess
import unittest

import harness
from harness import wait_until


class XEmbedMenuTest(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop(watcher=False, screen="800x600x24")
        self.addCleanup(self.desktop.close)
        self.desktop.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                            "request", "--height", "32", "--SetDockType", "false",
                            "--transparent", "false", "--tint", "0xffffff"],
                           env=self.desktop.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: any(w[1] == "panel" for w in
                                               harness.x_windows(self.desktop))))

    def test_click_on_the_docked_icon_opens_the_menu(self):
        app = self.desktop.launch()
        app.find_item()
        app.port()  # the menu is complete once the server's address shows
        self.assertTrue(wait_until(lambda: app.find("Source", "Display 1 (main) 800×600")))
        # The docked icon: our window inside the tray's panel, at the panel's top right. The
        # panel grows as the icon docks, so the icon is looked up again before every click.
        def docked_icon():
            return harness.docked_icon(self.desktop)

        def menu_window():
            return next((w for w in harness.x_windows(self.desktop)
                         if w[1] == "vantorel" and w[2] > 100 and w[3] > 100), None)

        self.assertIsNotNone(wait_until(docked_icon), "the icon did not dock in the tray")
        # A click that lands while the icon is still settling in the tray opens nothing; a
        # user clicks again.
        popup = None
        for _ in range(5):
            _, _, width, height, x, y = wait_until(docked_icon)
            subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2),
                            "click", "1"], env=self.desktop.env, check=True, timeout=10)
            popup = wait_until(menu_window, timeout=harness.WAIT / 5)
            if popup:
                break
        self.assertIsNotNone(popup, "no menu opened")
        path = os.path.join(os.environ.get("VANTOREL_SCREENSHOTS", self.desktop.tmp),
                            "tray-menu.png")
        pixels = harness.screenshot(self.desktop, popup[0], path)
        shown_lines = [e for e in app.entries() if e[0] == 0 and e[1] != "separator"]
        self.assertEqual(len(harness.text_rows(pixels)), len(shown_lines),
                         "lines of text in %s; entries:\n%s" % (path, app.dump()))
        self.assertIsNone(app.proc.poll())
        # An XEmbed tray is a tray: the window is not needed.
        self.assertEqual(harness.visible_windows(self.desktop, "Vantorel"), [])


if __name__ == "__main__":
    unittest.main()
