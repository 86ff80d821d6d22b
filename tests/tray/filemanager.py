#!/usr/bin/env python3
"""Test-side org.freedesktop.FileManager1 (python3-gi): writes each ShowItems call to $FM_LOG as
"SHOWITEMS <uri> <uri>..."."""
import os
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
 <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
 <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""
log = open(os.environ["FM_LOG"], "a", buffering=1)


def on_call(conn, sender, path, iface, method, params, inv):
    uris, _startup = params.unpack()
    log.write("%s %s\n" % (method.upper(), " ".join(uris)))
    inv.return_value(None)


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda c, n: log.write("FILEMANAGER_READY\n"), lambda c, n: loop.quit())
loop.run()
