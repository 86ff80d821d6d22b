"""A private desktop for the tray tests: Xvfb, a session bus of its own, optionally the test-side
StatusNotifierWatcher, and the real vantorel binary; helpers that read and click its menu over
com.canonical.dbusmenu, ask its HTTP server on loopback, and read the clipboard.

Every wait polls with a deadline; nothing sleeps for a fixed long time."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("VANTOREL_BIN", "vantorel")
SNW = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher")
SNI = "org.kde.StatusNotifierItem"
DM = "com.canonical.dbusmenu"
# Sanitizer builds start slowly; every wait is generous and polls.
WAIT = float(os.environ.get("VANTOREL_TRAY_WAIT", "20"))


def wait_until(condition, timeout=WAIT, step=0.05):
    """Polls condition() until it returns something true; returns that value, or None."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(step)


def text(label):
    """A dbusmenu label as shown: "_X" marks a mnemonic, "__" is a literal underscore."""
    return re.sub(r"_(.)", r"\1", label)


class Desktop:
    """Xvfb + dbus-daemon + (optionally) the watcher, in a private temporary home."""

    def __init__(self, watcher=True, screen="1024x768x24", accessibility=False):
        self.procs = []
        self.apps = []
        self.tmp = tempfile.mkdtemp(prefix="vantorel-tray-")
        os.chmod(self.tmp, 0o700)
        self.runtime = os.path.join(self.tmp, "run")
        os.mkdir(self.runtime, 0o700)
        self.config = os.path.join(self.tmp, "config")
        os.makedirs(os.path.join(self.config, "Vantorel"))
        self.write_config({"port": 0, "hostname": ""})
        read, write = os.pipe()
        # -noreset: a server that resets when its last client leaves refuses the next one meanwhile.
        self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp",
                    "-noreset"],
                   pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read)
        out = subprocess.run(["dbus-daemon", "--config-file=" + self.bus_config(), "--fork",
                              "--nopidfile", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True).stdout.split()
        self.bus_address, self.bus_pid = out[0], int(out[1])
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(),
                        DBUS_SESSION_BUS_ADDRESS=self.bus_address, XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_HOME=self.config, HOME=self.tmp, NO_AT_BRIDGE="1",
                        GSETTINGS_BACKEND="memory", VANTOREL_LOG="stderr", GDK_BACKEND="x11",
                        # No program of the tests reaches the machine's system bus (and so no
                        # avahi-daemon publishing on the real network).
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/system_bus")
        self.env.pop("WAYLAND_DISPLAY", None)
        # The tray icons depend on the desktop (see Vantorel/TrayIcons.h): none unless a test says.
        self.env.pop("XDG_CURRENT_DESKTOP", None)
        if accessibility:
            # GTK's accessibility bridge and this process's AT-SPI client meet on this bus.
            del self.env["NO_AT_BRIDGE"]
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        # What D-Bus activation hands the programs it starts (vantorel from our service file).
        self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({
                      k: self.env[k] for k in ("DISPLAY", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                               "HOME", "GSETTINGS_BACKEND", "VANTOREL_LOG",
                                               "GDK_BACKEND", "NO_AT_BRIDGE")
                      if k in self.env},)))
        self.watcher_log = os.path.join(self.tmp, "watcher.log")
        self.watcher = None
        if watcher:
            self.start_watcher()

    def bus_config(self):
        """A session bus configuration that also activates vantorel from the repository's
        service file, pointed at the binary under test."""
        services = os.path.join(self.tmp, "services")
        os.mkdir(services)
        with open(os.path.join(HERE, "..", "..", "resources", "dbus",
                               "com.kelvaro.vantorel.service.in")) as f:
            service = f.read().replace("@CMAKE_INSTALL_FULL_BINDIR@/vantorel",
                                       os.path.abspath(BIN))
        with open(os.path.join(services, "com.kelvaro.vantorel.service"), "w") as f:
            f.write(service)
        path = os.path.join(self.tmp, "session.conf")
        with open(path, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0'
                    '//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    '<busconfig><include>/usr/share/dbus-1/session.conf</include>'
                    '<servicedir>%s</servicedir></busconfig>\n' % services)
        return path

    def write_config(self, config):
        with open(os.path.join(self.config, "Vantorel", "config.json"), "w") as f:
            json.dump(config, f)

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, **kw)
        self.procs.append(proc)
        return proc

    def start_watcher(self, host=True):
        """The test-side watcher; with host=False it says no host is registered until one
        registers."""
        env = {} if host else {"WATCHER_NO_HOST": "1"}
        self.watcher = self.start_service("watcher.py", "WATCHER_LOG", self.watcher_log,
                                          "WATCHER_READY", **env)

    def start_file_manager(self):
        """The test-side file manager; returns the path of its log of calls."""
        log = os.path.join(self.tmp, "filemanager.log")
        self.start_service("filemanager.py", "FM_LOG", log, "FILEMANAGER_READY")
        return log

    def start_service(self, script, variable, log, ready, **env):
        """Starts one of the test-side bus services and waits until it owns its name."""
        proc = self.spawn(["/usr/bin/python3", os.path.join(HERE, script)],
                          env=dict(self.env, **{variable: log}, **env))
        if not wait_until(lambda: ready in read_file(log)):
            raise RuntimeError("%s did not take its name" % script)
        return proc

    def start_window_manager(self):
        """openbox, once it manages the screen (it has set _NET_SUPPORTING_WM_CHECK)."""
        self.spawn(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

        def managing():
            result = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                    env=self.env, capture_output=True, text=True, timeout=10)
            return "window id" in result.stdout
        if not wait_until(managing):
            raise RuntimeError("openbox did not start")

    def watcher_running(self):
        return self.watcher is not None and self.watcher.poll() is None

    def call(self, name, path, iface, method, args=None, rtype=None, timeout=5000):
        reply = self.bus.call_sync(name, path, iface, method, args,
                                   GLib.VariantType(rtype) if rtype else None,
                                   Gio.DBusCallFlags.NONE, timeout, None)
        return reply.unpack() if reply is not None else None

    def registered_items(self):
        try:
            return self.call(SNW[0], SNW[1], "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (SNW[2], "RegisteredStatusNotifierItems")),
                             "(v)")[0]
        except GLib.Error:
            return []

    def launch(self, *args):
        app = App(self, list(args))
        self.apps.append(app)
        return app

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for app in self.apps:
            app.log_file.close()
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.tmp, ignore_errors=True)


class App:
    """The real binary on the desktop, its tray item and its menu."""

    def __init__(self, desktop, args):
        self.desktop = desktop
        self.log_path = os.path.join(desktop.tmp, "vantorel-%d.log" % len(desktop.procs))
        self.log_file = open(self.log_path, "w")
        self.proc = desktop.spawn([BIN] + args, env=desktop.env, stdout=self.log_file,
                                  stderr=subprocess.STDOUT)
        self.name = None
        self.path = None
        self.menu = None

    def log(self):
        self.log_file.flush()
        return read_file(self.log_path)

    def find_item(self):
        """Finds the item through the watcher, or (without one) by our process id on the bus."""
        def registered():
            for item in self.desktop.registered_items():
                name, _, path = item.partition("/")
                if self.owner_pid(name) == self.proc.pid:
                    return name, "/" + path
            return None
        found = wait_until(registered if self.desktop.watcher_running() else self.exported)
        assert found, "no tray item of pid %d on the bus\n%s" % (self.proc.pid, self.log())
        self.name, self.path = found
        self.menu = self.props()["Menu"]
        # The item names its menu's path before libdbusmenu has exported the menu there.
        assert wait_until(self.menu_exported), "menu %s of the tray item never appeared\n%s" % (
            self.menu, self.log())
        return found

    def menu_exported(self):
        try:
            self.layout()
            return True
        except GLib.Error:
            return False

    def owner_pid(self, name):
        try:
            return self.desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                     GLib.Variant("(s)", (name,)), "(u)")[0]
        except GLib.Error:
            return None

    def exported(self):
        """(name, path) of our item found without a watcher: our connection, the usual path."""
        names = self.desktop.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ListNames", None, "(as)")[0]
        for name in names:
            if name.startswith(":") and self.owner_pid(name) == self.proc.pid:
                path = "/org/ayatana/NotificationItem/com_kelvaro_vantorel"
                try:
                    self.desktop.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                                      GLib.Variant("(ss)", (SNI, "Menu")), "(v)")
                    return name, path
                except GLib.Error:
                    pass
        return None

    def props(self):
        return self.desktop.call(self.name, self.path, "org.freedesktop.DBus.Properties",
                                 "GetAll", GLib.Variant("(s)", (SNI,)), "(a{sv})")[0]

    def layout(self):
        return self.desktop.call(self.name, self.menu, DM, "GetLayout",
                                 GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]

    def entries(self, node=None, depth=0):
        """The shown entries as (depth, kind, label, enabled, toggle-state) tuples, in order."""
        node = node if node is not None else self.layout()
        out = []
        for child in node[2]:
            props = child[1]
            if not props.get("visible", True):
                continue
            kind = props.get("type") or props.get("toggle-type") or (
                "submenu" if props.get("children-display") == "submenu" else "item")
            out.append((depth, kind, text(props.get("label", "")), props.get("enabled", True),
                        props.get("toggle-state")))
            out.extend(self.entries(child, depth + 1))
        return out

    def dump(self):
        """The menu as text, one shown entry a line, as a presenter would read it."""
        lines = []
        for depth, kind, label, enabled, state in self.entries():
            mark = {"separator": "-" * 12}.get(kind)
            if mark is None:
                box = {"radio": "(%s) " % ("*" if state == 1 else " "),
                       "checkmark": "[%s] " % ("x" if state == 1 else " ")}.get(kind, "")
                mark = box + label + ("" if enabled else "  (disabled)") + (
                    "  >" if kind == "submenu" else "")
            lines.append("  " * depth + mark)
        return "\n".join(lines)

    def find(self, *labels, node=None):
        node = node if node is not None else self.layout()
        for child in node[2]:
            if child[1].get("visible", True) and text(child[1].get("label", "")) == labels[0]:
                return self.find(*labels[1:], node=child) if labels[1:] else child
        return None

    def find_prefix(self, prefix):
        for child in self.layout()[2]:
            label = text(child[1].get("label", ""))
            if child[1].get("visible", True) and label.startswith(prefix):
                return label
        return None

    def click(self, *labels):
        node = self.find(*labels)
        assert node is not None, "no shown entry %r in\n%s" % (labels, self.dump())
        # dbusmenu delivers events to disabled items too; a real host never sends them.
        assert node[1].get("enabled", True), "entry %r is disabled" % (labels,)
        try:
            self.desktop.call(self.name, self.menu, DM, "Event",
                              GLib.Variant("(isvu)", (node[0], "clicked", GLib.Variant("i", 0),
                                                      0)))
        except GLib.Error as error:
            # "Quit Vantorel" may end the process before its answer to the click left.
            if "NoReply" not in str(error) or self.wait_exit() is None:
                raise

    def port(self):
        """The server's port, read from the "Copy http://…:PORT/" entry."""
        def read():
            label = self.find_prefix("Copy http://")
            match = label and re.search(r":(\d+)/$", label)
            return match and int(match.group(1))
        port = wait_until(read)
        assert port, "no server address in the menu:\n%s" % self.dump()
        return port

    def address(self):
        """The server's address as the menu shows it ("http://<preferred address>:PORT/"). The
        tests only ever connect to loopback; this is the text to expect and to copy."""
        port = self.port()
        label = self.find_prefix("Copy http://")
        return label[len("Copy "):] if label and label.endswith(":%d/" % port) else None

    def get(self, path):
        """GET on loopback; the JSON document."""
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port(), path), timeout=5) as r:
            return json.loads(r.read())

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


def read_file(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def clipboard(desktop):
    result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env,
                            capture_output=True, text=True, timeout=10)
    return result.stdout if result.returncode == 0 else None



WINDOW_LINE = re.compile(r'^\s*(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)).*?'
                         r'(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$')


def x_windows(desktop):
    """Every window on the display as (id, name, width, height, x, y), absolute positions."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], env=desktop.env, capture_output=True,
                         text=True, timeout=10).stdout
    windows = []
    for line in out.splitlines():
        match = WINDOW_LINE.match(line)
        if match:
            wid, name, w, h, x, y = match.groups()
            windows.append((wid, name or "", int(w), int(h), int(x), int(y)))
    return windows


def docked_icon(desktop):
    """Our tray icon inside the XEmbed tray's panel (trayer), as (id, name, w, h, x, y), or None.
    The icon's window carries the title "Vantorel" before it docks too, outside the panel."""
    windows = x_windows(desktop)
    panel = next((w for w in windows if w[1] == "panel"), None)
    return panel and next((w for w in windows if w[1] == "Vantorel"
                           and panel[4] <= w[4] < panel[4] + panel[2]
                           and panel[5] <= w[5] < panel[5] + panel[3]), None)


def screenshot(desktop, window, path):
    """Saves the window's pixels as PNG (ImageMagick's import); returns a GdkPixbuf of them."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    subprocess.run(["import", "-window", window, path], env=desktop.env, check=True, timeout=20)
    return GdkPixbuf.Pixbuf.new_from_file(path)


def text_rows(pixbuf, darker_than=170, min_height=5):
    """Bands of rows holding dark (text) pixels, as (top, bottom) pairs: one per line of text
    on a light background. Thin lines (separators) are left out."""
    width, height = pixbuf.get_width(), pixbuf.get_height()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    data = pixbuf.get_pixels()
    dark = []
    for y in range(height):
        row = data[y * stride:y * stride + width * channels]
        dark.append(any(sum(row[x:x + 3]) < 3 * darker_than
                        for x in range(0, width * channels, channels)))
    bands, start = [], None
    for y, is_dark in enumerate(dark + [False]):
        if is_dark and start is None:
            start = y
        elif not is_dark and start is not None:
            if y - start >= min_height:
                bands.append((start, y))
            start = None
    return bands


class Window:
    """The "Vantorel" window of `app`, read and driven through its accessibility tree (AT-SPI on
    the desktop's own session bus). The desktop must have been made with accessibility=True."""

    def __init__(self, app):
        self.app = app
        gi_require("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi

    def frame(self):
        """The window's accessible, or None while the program has none."""
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(i)
            if application is None or application.get_process_id() != self.app.proc.pid:
                continue
            for j in range(application.get_child_count()):
                frame = application.get_child_at_index(j)
                if frame is not None and frame.get_name() == "Vantorel":
                    return frame
        return None

    def showing(self):
        frame = self.frame()
        return frame is not None and frame.get_state_set().contains(
            self.Atspi.StateType.SHOWING)

    def widgets(self, node=None):
        """The shown widgets in order, as (role, name, enabled, checked, accessible)."""
        Atspi = self.Atspi
        node = node if node is not None else self.frame()
        out = []
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is None:
                continue
            states = child.get_state_set()
            if not states.contains(Atspi.StateType.SHOWING):
                continue
            role = child.get_role_name()
            if role in ("filler", "panel"):
                out.extend(self.widgets(child))
                continue
            out.append((role, child.get_name(), states.contains(Atspi.StateType.SENSITIVE),
                        states.contains(Atspi.StateType.CHECKED), child))
        return out

    def lines(self):
        """The window as text, one widget a line, like App.dump()."""
        lines = []
        for role, name, enabled, checked, _ in self.widgets():
            line = {"separator": "-" * 12,
                    "toggle button": "[%s] %s" % ("x" if checked else " ", name),
                    "combo box": "<%s> v" % name,
                    "push button": "[ %s ]" % name}.get(role, name)
            lines.append(line + ("" if enabled else "  (disabled)"))
        return lines

    def find(self, role, name):
        return next((w for w in self.widgets() if w[0] == role and w[1] == name), None)

    def extents(self, role, name):
        """(x, y, width, height) of a shown widget inside the window."""
        widget = wait_until(lambda: self.find(role, name))
        assert widget, "no %s %r in\n%s" % (role, name, "\n".join(self.lines()))
        box = self.Atspi.Component.get_extents(widget[4], self.Atspi.CoordType.WINDOW)
        return box.x, box.y, box.width, box.height

    def wait_for(self, role, pattern):
        """The shown widget of `role` whose name matches `pattern`, waiting for it."""
        return wait_until(lambda: next((w for w in self.widgets() if w[0] == role
                                        and re.fullmatch(pattern, w[1])), None))

    def press(self, role, name):
        widget = wait_until(lambda: self.find(role, name))
        assert widget, "no %s %r in\n%s" % (role, name, "\n".join(self.lines()))
        assert widget[2], "%s %r is disabled" % (role, name)
        widget[4].get_action_iface().do_action(0)

    def choose(self, combo_name, choice):
        """Picks `choice` in the drop-down now showing `combo_name`."""
        combo = self.find("combo box", combo_name)
        assert combo, "no drop-down %r" % combo_name
        menu = combo[4].get_child_at_index(0)
        for i in range(menu.get_child_count()):
            if menu.get_child_at_index(i).get_name() == choice:
                combo[4].get_selection_iface().select_child(i)
                return
        raise AssertionError("no choice %r" % choice)


def gi_require(namespace, version):
    import gi
    gi.require_version(namespace, version)


def visible_windows(desktop, title):
    """Ids ("0x…") of the mapped windows titled `title` larger than an icon (xdotool finds them
    by title, as a launcher test would look; a docked tray icon carries the title too, and
    xdotool matches without regard to case)."""
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                            env=desktop.env, capture_output=True, text=True, timeout=10)
    mapped = {"0x%x" % int(i) for i in result.stdout.split()}
    return [w[0] for w in x_windows(desktop)
            if w[0] in mapped and w[1] == title and w[2] > 100 and w[3] > 100]


def accessible(app, role, name=None, text=None):
    """The first accessible of `app` with `role` and `name` (or, given `text`, whose text is
    `text`), in any of its windows (AT-SPI; the desktop must have been made with
    accessibility=True), or None (also while the tree changes under the walk)."""
    gi_require("Atspi", "2.0")
    from gi.repository import Atspi

    def matches(node):
        if node.get_role_name() != role:
            return False
        if text is not None:
            return Atspi.Text.get_text(node, 0, -1) == text
        return node.get_name() == name

    def search(node, depth=0):
        if node is None or depth > 40:
            return None
        if matches(node):
            return node
        for i in range(node.get_child_count()):
            found = search(node.get_child_at_index(i), depth + 1)
            if found is not None:
                return found
        return None

    # A window being built or torn down can lose an accessible in the middle of the walk
    # ("... does not exist"): that is "not there yet", and the caller's wait asks again.
    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(i)
            if application is not None and application.get_process_id() == app.proc.pid:
                return search(application)
    except GLib.Error:
        return None
    return None
