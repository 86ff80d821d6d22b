"""The real folder chooser behind "Choose Folder…": GTK's own dialog under Xvfb (no portal here),
opening at the upload folder, confirmed with "Use This Folder"; the choice becomes the upload
folder and is kept in the preferences."""
import json
import os
import subprocess
import unittest

import harness
from harness import wait_until


def saved_upload_folder(path):
    """The "uploadFolder" the preferences file holds now, or None while there is none."""
    try:
        with open(path) as f:
            return json.load(f).get("uploadFolder")
    except (OSError, ValueError):
        return None


class FolderChooserTest(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop(watcher=True, accessibility=True)
        self.addCleanup(self.desktop.close)
        # A window manager gives the dialog the keyboard, as on a desktop.
        self.desktop.start_window_manager()

    def test_chosen_folder_becomes_the_upload_folder(self):
        target = os.path.join(self.desktop.tmp, "Chosen")
        os.mkdir(target)
        app = self.desktop.launch()
        app.find_item()
        app.port()
        start = harness.text(app.find("Upload Folder")[2][0][1]["label"])

        app.click("Upload Folder", "Choose Folder…")
        dialog = wait_until(lambda: next((w for w in harness.x_windows(self.desktop)
                                          if w[1] == "Choose Upload Folder"), None))
        self.assertIsNotNone(dialog, app.log())
        # It opens at the current folder (the path bar's last button) and offers new folders.
        self.assertTrue(wait_until(lambda: harness.accessible(
            app, "toggle button", os.path.basename(start))))
        self.assertIsNotNone(harness.accessible(app, "toggle button", "Create Folder"))
        confirm = harness.accessible(app, "push button", "Use This Folder")
        self.assertIsNotNone(confirm)

        subprocess.run(["xdotool", "windowactivate", "--sync", dialog[0], "key", "ctrl+l",
                        "type", target + "/"], env=self.desktop.env, check=True, timeout=20)
        # A loaded machine may still be handing the typed keys to the dialog.
        self.assertTrue(wait_until(lambda: harness.accessible(app, "text", text=target + "/")))
        confirm.get_action_iface().do_action(0)
        self.assertTrue(wait_until(lambda: app.find("Upload Folder", target)), app.dump())
        # The menu may show the folder before the preferences file has been replaced.
        preferences = os.path.join(self.desktop.config, "Vantorel", "preferences.json")
        self.assertTrue(wait_until(lambda: saved_upload_folder(preferences) == target),
                        saved_upload_folder(preferences))


if __name__ == "__main__":
    unittest.main()
