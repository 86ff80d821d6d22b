"""The tray icon as panels show it: docked in an XEmbed tray (trayer, tinted dark and light) and
drawn by a StatusNotifier host that does not recolour symbolic icons (as LXQt's and waybar's
do: the icon named by the item, from its theme path, in the file's own colours), on a dark and
a light panel. Each screenshot is measured: the icon's figure (its dominant colour that stands
out from the panel) against the panel, and the glyph against that figure, both at least 3:1 in
luminance contrast. Desktops whose hosts recolour get the symbolic pair instead.

Screenshots go to $VANTOREL_SCREENSHOTS (default: the test's temporary folder)."""
import collections
import os
import subprocess
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

import harness  # noqa: E402
from harness import wait_until  # noqa: E402

DARK, LIGHT = (0x00, 0x00, 0x00), (0xff, 0xff, 0xff)
PANEL_COLOURS = {"dark": DARK, "light": LIGHT}
# Typical panel colours of other desktops: LXQt's dark theme, waybar's default, a light grey.
SNI_PANELS = {"dark": (0x31, 0x36, 0x3b), "waybar": (0x2b, 0x30, 0x3b), "light": (0xef, 0xf0, 0xf1)}


def luminance(rgb):
    def channel(c):
        c = c / 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def pixels(pixbuf, box=None):
    """The rows of RGB triples of `pixbuf` inside box (x, y, w, h)."""
    x0, y0, w, h = box or (0, 0, pixbuf.get_width(), pixbuf.get_height())
    stride, n = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    data = pixbuf.get_pixels()
    return [[tuple(data[y * stride + x * n:y * stride + x * n + 3]) for x in range(x0, x0 + w)]
            for y in range(y0, y0 + h)]


def measure(rows, panel):
    """(figure, figure-vs-panel, glyph, glyph-vs-figure) of an icon given as rows of RGB
    triples. The figure is the most common colour of the icon's pixels that stands out from the
    panel at all (contrast 1.2 or more): the tile of a full-colour icon, the glyph of a symbolic
    one. The glyph is the most common colour inside the figure (between pixels of about the
    figure's colour on the same row) that stands out from it. Anti-aliased edges are too few to be either."""
    standing_out = [p for row in rows for p in row if contrast(p, panel) >= 1.2]
    if not standing_out:
        return None, 1.0, None, 1.0
    figure = collections.Counter(standing_out).most_common(1)[0][0]
    inside = []
    for row in rows:
        at = [x for x, p in enumerate(row) if contrast(p, figure) < 1.2]
        inside += [p for p in row[at[0]:at[-1]] if contrast(p, figure) >= 1.2] if at else []
    glyph = collections.Counter(inside).most_common(1)[0][0] if inside else None
    return figure, contrast(figure, panel), glyph, contrast(glyph, figure) if glyph else 1.0


def icon_file(theme_path, name):
    for folder, _, files in os.walk(theme_path):
        for extension in (".svg", ".png"):
            if name + extension in files:
                return os.path.join(folder, name + extension)
    return None


class IconContrastTest(unittest.TestCase):
    def shots(self, name):
        folder = os.environ.get("VANTOREL_SCREENSHOTS", self.desktop.tmp)
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, name)

    def check(self, label, icon_pixels, panel):
        figure, against_panel, glyph, against_figure = measure(icon_pixels, panel)
        print("%s: panel %s, figure %s at %.1f:1, glyph %s at %.1f:1 on the figure"
              % (label, panel, figure, against_panel, glyph, against_figure))
        self.assertGreaterEqual(against_panel, 3.0, label)
        self.assertGreaterEqual(against_figure, 3.0, label)

    def test_docked_in_a_dark_and_a_light_xembed_tray(self):
        for shade, tint in (("dark", "0x000000"), ("light", "0xffffff")):
            with self.subTest(shade):
                self.desktop = harness.Desktop(watcher=False, screen="800x600x24")
                self.addCleanup(self.desktop.close)
                self.desktop.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                    "request", "--height", "32", "--SetDockType", "false",
                                    "--transparent", "true", "--alpha", "0", "--tint", tint],
                                   env=self.desktop.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                app = self.desktop.launch()
                self.assertTrue(wait_until(lambda: harness.docked_icon(self.desktop)), app.log())
                app.find_item()
                app.port()  # the icon has its final name once the menu is complete
                icon = harness.docked_icon(self.desktop)
                panel = next(w for w in harness.x_windows(self.desktop) if w[1] == "panel")
                path = self.shots("tray-icon-xembed-%s.png" % shade)
                subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (
                    panel[2], panel[3], panel[4], panel[5]), path],
                    env=self.desktop.env, check=True, timeout=20)
                shot = GdkPixbuf.Pixbuf.new_from_file(path)
                box = (icon[4] - panel[4], icon[5] - panel[5], icon[2], icon[3])
                self.check("trayer %s %s" % (shade, path), pixels(shot, box),
                           PANEL_COLOURS[shade])
                self.assertNotIn("CRITICAL", app.log())
                self.desktop.close()

    def test_drawn_by_a_host_that_does_not_recolour(self):
        self.desktop = harness.Desktop(watcher=True)
        self.addCleanup(self.desktop.close)
        app = self.desktop.launch()
        app.find_item()
        app.port()
        props = app.props()
        self.assertEqual(props["IconName"], "vantorel-idle")
        for state, name in (("idle", props["IconName"]), ("sharing", "vantorel-sharing")):
            path = icon_file(props["IconThemePath"], name)
            self.assertIsNotNone(path, "%s is not in %s" % (name, props["IconThemePath"]))
            icon = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 22, 22)
            for shade, panel in SNI_PANELS.items():
                with self.subTest(state=state, panel=shade):
                    canvas = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 30, 30)
                    canvas.fill((panel[0] << 24) | (panel[1] << 16) | (panel[2] << 8) | 0xff)
                    icon.composite(canvas, 4, 4, 22, 22, 4, 4, 1, 1,
                                   GdkPixbuf.InterpType.BILINEAR, 255)
                    shot = self.shots("tray-icon-sni-%s-%s.png" % (state, shade))
                    canvas.savev(shot, "png", [], [])
                    self.check("host without recolouring, %s on %s %s" % (state, shade, shot),
                               pixels(canvas, (4, 4, 22, 22)), panel)
        self.assertTrue(wait_until(lambda: app.find("Start Sharing")[1].get("enabled", True)))
        app.click("Start Sharing")
        self.assertTrue(wait_until(lambda: app.props()["IconName"] == "vantorel-sharing"))

    def test_the_old_symbolic_glyph_fails_the_measure_on_a_dark_panel(self):
        # The measure itself: the raw symbolic icon (#2e3436) on LXQt's dark panel.
        path = os.path.join(harness.HERE, "..", "..", "resources", "icons",
                            "vantorel-idle-symbolic.svg")
        icon = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 22, 22)
        canvas = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 22, 22)
        canvas.fill(0x31363bff)
        icon.composite(canvas, 0, 0, 22, 22, 0, 0, 1, 1, GdkPixbuf.InterpType.BILINEAR, 255)
        _, against_panel, _, _ = measure(pixels(canvas), SNI_PANELS["dark"])
        self.assertLess(against_panel, 3.0)

    def test_desktops_whose_hosts_recolour_get_the_symbolic_pair(self):
        self.desktop = harness.Desktop(watcher=True)
        self.addCleanup(self.desktop.close)
        self.desktop.env["XDG_CURRENT_DESKTOP"] = "XFCE"
        app = self.desktop.launch()
        app.find_item()
        app.port()
        self.assertEqual(app.props()["IconName"], "vantorel-idle-symbolic")


if __name__ == "__main__":
    unittest.main()
