"""What the menu hands to the desktop's browser, through GIO's real default-handler lookup (a
test-side browser registered for http in the private home), and the access code's entries."""
import os
import stat
import unittest

import harness
from harness import wait_until

CODE = "482913"


class LinksTest(unittest.TestCase):
    def setUp(self):
        self.desktop = harness.Desktop(watcher=True)
        self.addCleanup(self.desktop.close)
        self.desktop.write_config({"port": 0, "hostname": "", "accessCode": CODE})
        self.opened = os.path.join(self.desktop.tmp, "browser.log")
        # A "browser" that writes down each address it is asked to open.
        browser = os.path.join(self.desktop.tmp, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> %s\n' % self.opened)
        os.chmod(browser, stat.S_IRWXU)
        applications = os.path.join(self.desktop.tmp, ".local", "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;\n" % browser)
        with open(os.path.join(self.desktop.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n")

    def test_help_and_join_page_open_in_the_browser_and_the_code_is_shown(self):
        app = self.desktop.launch()
        app.find_item()
        port = app.port()
        address = app.address()
        self.assertIsNotNone(wait_until(lambda: app.find("Access code: " + CODE)), app.dump())
        with_code = "%s?code=%s" % (address, CODE)
        app.click("Copy " + with_code)
        self.assertTrue(wait_until(lambda: harness.clipboard(self.desktop) == with_code))

        app.click("Vantorel Help")
        self.assertTrue(wait_until(lambda: harness.read_file(self.opened)
                                   == address + "help\n"), app.log())
        app.click("Show Join Page")
        self.assertTrue(wait_until(
            lambda: harness.read_file(self.opened).endswith("http://localhost:%d/join\n" % port)),
            app.log())


if __name__ == "__main__":
    unittest.main()
