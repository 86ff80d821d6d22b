"""Clicks the entry of the first registered tray item whose label starts with argv[1], as a
StatusNotifier host would (com.canonical.dbusmenu Event "clicked"), on the session bus of the
environment; prints the label. Waits up to 30 s for the item and the entry; exits 1 without."""
import re
import sys
import time

from gi.repository import Gio, GLib

WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")


def call(bus, name, path, iface, method, args, rtype):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(rtype),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def entry(bus, prefix):
    items = call(bus, WATCHER[0], WATCHER[1], "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", (WATCHER[0], "RegisteredStatusNotifierItems")), "(v)")[0]
    for item in items:
        name, _, path = item.partition("/")
        menu = call(bus, name, "/" + path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")[0]
        layout = call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
        for child in layout[2]:
            label = re.sub(r"_(.)", r"\1", child[1].get("label", ""))
            if child[1].get("visible", True) and child[1].get("enabled", True) \
                    and label.startswith(prefix):
                return name, menu, child[0], label
    return None


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    deadline = time.monotonic() + 30
    found = None
    while not found and time.monotonic() < deadline:
        try:
            found = entry(bus, sys.argv[1])
        except GLib.Error:
            found = None
        if not found:
            time.sleep(0.1)
    if not found:
        return 1
    name, menu, number, label = found
    call(bus, name, menu, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (number, "clicked", GLib.Variant("i", 0), 0)), "()")
    print(label)
    return 0


if __name__ == "__main__":
    sys.exit(main())
