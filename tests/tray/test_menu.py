"""The real vantorel under Xvfb with a private session bus and a StatusNotifierWatcher: the menu
read over com.canonical.dbusmenu, and what clicking its entries does."""
import http.client
import os
import re
import socket
import subprocess
import unittest
import urllib.parse

import harness
from harness import wait_until

TOOLS = os.environ.get("VANTOREL_TOOLS_DIR", "")


def stream_viewer(port):
    """A viewer: a socket that asked for /stream and keeps it open."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(b"GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n")
    return sock


def upload(port, participant, name, body=b"ok"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("PUT", "/upload/%s/%s" % (participant, name), body=body)
    status = conn.getresponse().status
    conn.close()
    return status


class TrayMenuTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = harness.Desktop(watcher=True)
        cls.file_manager_log = cls.desktop.start_file_manager()
        cls.client = subprocess.Popen([os.path.join(TOOLS, "x_test_client"), "--class", "Notes"],
                                      env=cls.desktop.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        cls.client.stdin.write("window w 40 40 400 300 336699 Minutes_2\n")
        cls.client.stdin.flush()
        assert cls.client.stdout.readline().startswith("ok"), "the X test client failed"
        cls.app = cls.desktop.launch()
        cls.app.find_item()
        cls.port = cls.app.port()
        cls.address = cls.app.address()
        # The first listing has ended once the Source submenu offers a choice.
        assert wait_until(lambda: cls.app.find("Source", "Display 1 (main) 1024×768")), \
            cls.app.dump()

    @classmethod
    def tearDownClass(cls):
        cls.client.stdin.close()
        cls.client.stdout.close()
        cls.client.wait(5)
        cls.desktop.close()

    def setUp(self):
        self.assertIsNone(self.app.proc.poll(), self.app.log())

    def shown_label(self, pattern):
        """The first shown entry whose label matches `pattern`, waiting for it."""
        return wait_until(lambda: next((label for _, _, label, _, _ in self.app.entries()
                                        if re.fullmatch(pattern, label)), None))

    def test_item_and_menu_tree(self):
        props = self.app.props()
        self.assertEqual(props["Title"], "Vantorel")
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(props["IconName"], "vantorel-idle")
        self.assertTrue(os.path.isfile(os.path.join(props["IconThemePath"],
                                                    "vantorel-idle.svg")))
        self.assertTrue(os.path.isfile(os.path.join(props["IconThemePath"],
                                                    "vantorel-sharing.svg")))
        print("\n-- menu just launched (server listening) --\n" + self.app.dump())
        address = self.address
        folder = os.path.join(self.desktop.tmp, "Pictures", "Vantorel Uploads")
        entries = [(d, k, label if not label.startswith(folder) else "<folder>", enabled, state)
                   for d, k, label, enabled, state in self.app.entries()]
        self.assertEqual(entries, [
            (0, "item", "Not sharing", False, None),
            (0, "item", "Copy " + address, True, None),
            (0, "item", "Show Join Page", True, None),
            (0, "separator", "", False, None),
            (0, "submenu", "Source", True, None),
            (1, "item", "Displays", False, None),
            (1, "radio", "Display 1 (main) 1024×768", True, 1),
            (1, "separator", "", False, None),
            (1, "item", "Apps", False, None),
            (1, "radio", "Notes (app)", True, 0),
            (1, "separator", "", False, None),
            (1, "item", "Windows", False, None),
            (1, "radio", "Notes: Minutes_2", True, 0),
            (1, "separator", "", False, None),
            (1, "item", "Refresh Sources", True, None),
            (0, "item", "Start Sharing", True, None),
            (0, "checkmark", "Let Viewers Look Back", True, 1),
            (0, "item", "Forget Earlier Screens", True, None),
            (0, "separator", "", False, None),
            (0, "checkmark", "Uploads", True, 0),
            (0, "submenu", "Upload Folder", True, None),
            (1, "item", "<folder>", False, None),
            (1, "item", "Choose Folder…", True, None),
            (1, "item", "Show in Files", True, None),
            (1, "separator", "", False, None),
            (1, "checkmark", "One Folder per Participant", True, 0),
            (0, "separator", "", False, None),
            (0, "item", "Check for Updates…", False, None),
            (0, "item", "Vantorel Help", True, None),
            (0, "item", "Quit Vantorel", True, None),
        ])

    def test_start_sharing_reports_sharing_and_changes_the_icon(self):
        self.app.click("Start Sharing")
        self.assertTrue(wait_until(lambda: self.app.get("/status")["sharing"]))
        self.assertTrue(wait_until(
            lambda: self.app.props()["IconName"] == "vantorel-sharing"))
        self.assertTrue(self.shown_label(r"Sharing Display 1 \(main\) 1024×768 · 0 viewers"))

        # Viewers join: the menu on the bus counts them.
        viewers = [stream_viewer(self.port)]
        self.assertTrue(self.shown_label(r"Sharing .* · 1 viewer"))
        viewers.append(stream_viewer(self.port))
        self.assertTrue(self.shown_label(r"Sharing .* · 2 viewers"))
        self.assertTrue(self.shown_label(r"(Wi-Fi|Ethernet) · \d+ fps · 2 viewers · \d+ Mbps"))
        print("\n-- menu sharing with two viewers --\n" + self.app.dump())
        for viewer in viewers:
            viewer.close()

        self.app.click("Stop Sharing")
        self.assertTrue(wait_until(lambda: not self.app.get("/status")["sharing"]))
        self.assertTrue(wait_until(
            lambda: self.app.props()["IconName"] == "vantorel-idle"))
        self.assertTrue(self.shown_label("Not sharing"))

    def test_source_choice_moves_the_selection(self):
        self.app.click("Source", "Notes: Minutes_2")
        self.assertTrue(wait_until(
            lambda: self.app.find("Source", "Notes: Minutes_2")[1].get("toggle-state") == 1))
        self.assertEqual(self.app.find("Source", "Display 1 (main) 1024×768")[1]
                         .get("toggle-state"), 0)
        self.app.click("Source", "Display 1 (main) 1024×768")
        self.assertTrue(wait_until(lambda: self.app.find(
            "Source", "Display 1 (main) 1024×768")[1].get("toggle-state") == 1))

    def test_copy_puts_exactly_the_address_on_the_clipboard(self):
        address = self.address
        self.app.click("Copy " + address)
        self.assertEqual(wait_until(lambda: harness.clipboard(self.desktop) == address
                                    and address), address)

    def test_uploads_switch_opens_uploads(self):
        self.app.click("Uploads")
        self.assertTrue(wait_until(lambda: self.app.get("/upload/status")["enabled"]))
        self.assertTrue(wait_until(lambda: self.app.find("Uploads")[1].get("toggle-state") == 1))
        self.assertEqual(upload(self.port, "Sam", "photo.jpg"), 201)
        self.assertTrue(self.shown_label(r"Uploads: 1 file, 0 MB, 1 participant"))
        self.assertTrue(self.shown_label(r"Last: Sam \(1 file\)"))
        self.assertTrue(self.shown_label("Copy " + re.escape(self.address) + "upload/"))
        print("\n-- menu with uploads on and a count line --\n" + self.app.dump())
        self.app.click("Uploads")
        self.assertTrue(wait_until(lambda: not self.app.get("/upload/status")["enabled"]))
        self.assertTrue(wait_until(lambda: self.app.find("Uploads")[1].get("toggle-state") == 0))

    def test_show_in_files_asks_the_file_manager(self):
        folder = harness.text(self.app.find("Upload Folder")[2][0][1]["label"])
        self.app.click("Upload Folder", "Show in Files")
        uri = "file://" + urllib.parse.quote(folder)
        self.assertTrue(wait_until(
            lambda: "SHOWITEMS %s\n" % uri in harness.read_file(self.file_manager_log)),
            harness.read_file(self.file_manager_log))
        self.assertTrue(os.path.isdir(folder))


if __name__ == "__main__":
    unittest.main()
