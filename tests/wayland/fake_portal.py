#!/usr/bin/python3
"""A small fake org.freedesktop.portal.ScreenCast on the session bus ($DBUS_SESSION_BUS_ADDRESS),
for the answers a real desktop does not give on demand.

Usage: fake_portal.py MODE RECORD [NODE PIPEWIRE_SOCKET]
  MODE cancel: Start answers 1 (the user cancelled the dialog)
  MODE fail:   Start answers 2 (the desktop refused)
  MODE silent: Start never answers (a back end that lost its connection)
  MODE stream: Start shares PipeWire node NODE; OpenPipeWireRemote connects to PIPEWIRE_SOCKET
Every SelectSources call's options and every Session.Close are appended to RECORD as JSON lines.
Prints "ready" once it owns org.freedesktop.portal.Desktop.
"""
import json
import socket
import sys

from gi.repository import Gio, GLib

MODE, RECORD = sys.argv[1], sys.argv[2]
NODE = int(sys.argv[3]) if len(sys.argv) > 3 else 0
PIPEWIRE = sys.argv[4] if len(sys.argv) > 4 else ""
DESKTOP = "/org/freedesktop/portal/desktop"

XML = """<node>
 <interface name="org.freedesktop.portal.ScreenCast">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="h" direction="out"/></method>
  <property name="AvailableSourceTypes" type="u" access="read"/>
  <property name="AvailableCursorModes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
 </interface>
</node>"""
INFO = Gio.DBusNodeInfo.new_for_xml(XML)


def record(entry):
    with open(RECORD, "a") as f:
        f.write(json.dumps(entry) + "\n")


def sender_part(sender):
    return sender[1:].replace(".", "_")


def answer_later(connection, sender, path, code, results):
    def emit():
        connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.timeout_add(20, emit)


def on_session_call(connection, sender, path, interface, method, parameters, invocation):
    record({"method": "Close", "path": path})
    invocation.return_value(None)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    args = parameters.unpack()
    options = args[-1]
    request = "%s/request/%s/%s" % (DESKTOP, sender_part(sender), options.get("handle_token", "t"))
    if method == "OpenPipeWireRemote":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(PIPEWIRE)
        fds = Gio.UnixFDList.new_from_array([sock.detach()])
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
        return
    invocation.return_value(GLib.Variant("(o)", (request,)))
    if method == "CreateSession":
        session = "%s/session/%s/%s" % (DESKTOP, sender_part(sender), options["session_handle_token"])
        connection.register_object(session, INFO.interfaces[1], on_session_call, None, None)
        answer_later(connection, sender, request, 0, {"session_handle": GLib.Variant("s", session)})
    elif method == "SelectSources":
        record({"method": "SelectSources", "options": {k: v for k, v in options.items()}})
        answer_later(connection, sender, request, 0, {})
    elif method == "Start":
        if MODE == "silent":
            record({"method": "Start"})
        elif MODE == "cancel":
            answer_later(connection, sender, request, 1, {})
        elif MODE == "fail":
            answer_later(connection, sender, request, 2, {})
        else:
            streams = GLib.Variant("a(ua{sv})", [(NODE, {"source_type": GLib.Variant("u", 1)})])
            answer_later(connection, sender, request, 0,
                         {"streams": streams, "restore_token": GLib.Variant("s", "fake-token")})


def on_property(connection, sender, path, interface, name):
    return GLib.Variant("u", {"AvailableSourceTypes": 1, "AvailableCursorModes": 3, "version": 4}[name])


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object(DESKTOP, INFO.interfaces[0], on_call, on_property, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    loop.run()


main()
