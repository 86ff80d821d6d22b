"""A configured port that another program holds: the menu names the fix, keeps Vantorel Help
open, and Help opens a copy of the page from a temporary file (through GIO's real default-handler
lookup, a test-side browser registered for text/html in the private home)."""
import os
import socket
import stat
import unittest
from urllib.parse import unquote, urlparse

import harness
from harness import wait_until


class PortTest(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop(watcher=True)
        self.addCleanup(self.desktop.close)
        # Another program on the configured port.
        self.blocker = socket.socket()
        self.addCleanup(self.blocker.close)
        self.blocker.bind(("127.0.0.1", 0))
        self.blocker.listen(1)
        self.port = self.blocker.getsockname()[1]
        self.desktop.write_config({"port": self.port, "hostname": "studio"})
        self.opened = os.path.join(self.desktop.tmp, "browser.log")
        browser = os.path.join(self.desktop.tmp, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> %s\n' % self.opened)
        os.chmod(browser, stat.S_IRWXU)
        applications = os.path.join(self.desktop.tmp, ".local", "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Browser\nExec=%s %%u\n"
                    "MimeType=text/html;x-scheme-handler/http;\n" % browser)
        with open(os.path.join(self.desktop.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ntext/html=test-browser.desktop\n"
                    "x-scheme-handler/http=test-browser.desktop\n")

    def test_a_taken_port_names_the_fix_and_help_opens_from_a_file(self):
        app = self.desktop.launch()
        app.find_item()
        # XDG_CONFIG_HOME is <home>/config here: the line names the file where it really is.
        expected = ("Can't listen on port %d: address already in use. Set \"port\": 8080 in "
                    "~/config/Vantorel/config.json, or see Vantorel Help." % self.port)
        self.assertIsNotNone(wait_until(lambda: app.find(expected)), app.dump())
        entries = {label: enabled for _, _, label, enabled, _ in app.entries()}
        self.assertFalse(entries["Start Sharing"], app.dump())
        self.assertFalse(entries["Uploads"], app.dump())
        self.assertTrue(entries["Vantorel Help"], app.dump())

        app.click("Vantorel Help")
        self.assertTrue(wait_until(lambda: harness.read_file(self.opened)), app.log())
        opened = harness.read_file(self.opened).strip()
        path = unquote(urlparse(opened).path) if opened.startswith("file:") else opened
        self.assertRegex(os.path.basename(path), r"^vantorel-help-.{6}\.html$")
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        page = harness.read_file(path)
        self.assertIn("<h1>Vantorel help for the Pro</h1>", page)
        self.assertIn("http://studio.local:%d/" % self.port, page)


if __name__ == "__main__":
    unittest.main()
