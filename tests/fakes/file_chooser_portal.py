#!/usr/bin/python3
"""A stand-in for the desktop's file chooser portal on a private session bus.

Run inside `dbus-run-session`: it owns org.freedesktop.portal.Desktop, serves
org.freedesktop.portal.FileChooser (OpenFile, SaveFile) and prints the bus
address on stdout once it is ready.

How it answers each request is read from the control file at that moment, a
JSON object:
  {"answer": "paths", "uris": [...]}  Response 0 with those addresses
  {"answer": "cancel"}                Response 1 (the user cancelled)
  {"answer": "no-answer"}             never replies to the method call
  {"answer": "hold"}                  accepts the call, never sends Response
Every request is appended to the record file as one JSON line: the method,
parent window, title and options; a Close of a request is recorded as
{"method": "Close", "path": ...}.

    file_chooser_portal.py CONTROL RECORD
    file_chooser_portal.py --absent    (a bus where no portal answers)
"""
import json
import os
import sys

from gi.repository import Gio, GLib

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"

CHOOSER_XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

REQUEST_XML = """
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>
"""

if sys.argv[1:] == ["--absent"]:
    print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
    GLib.MainLoop().run()
    sys.exit(0)

control_path, record_path = sys.argv[1], sys.argv[2]
chooser_info = Gio.DBusNodeInfo.new_for_xml(CHOOSER_XML).interfaces[0]
request_info = Gio.DBusNodeInfo.new_for_xml(REQUEST_XML).interfaces[0]
held = []  # invocations never answered, kept alive on purpose
requests = {}  # request path -> registration id


def record(entry):
    with open(record_path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def plain(value):
    """A GVariant option as JSON: byte strings as text without their NUL."""
    if value.get_type_string() == "ay":
        return bytes(value.get_data_as_bytes().get_data()).rstrip(b"\0").decode("utf-8", "replace")
    return value.unpack()


def on_request_call(connection, sender, path, interface, method, parameters, invocation):
    record({"method": "Close", "path": path})
    registration = requests.pop(path, None)
    if registration is not None:
        connection.unregister_object(registration)
    invocation.return_value(None)


def on_chooser_call(connection, sender, path, interface, method, parameters, invocation):
    parent, title, options = parameters.unpack()
    raw = parameters.get_child_value(2)
    entry = {"method": method, "parent": parent, "title": title,
             "options": {key: plain(raw.lookup_value(key, None)) for key in options}}
    record(entry)
    with open(control_path, encoding="utf-8") as handle:
        control = json.load(handle)
    answer = control.get("answer")
    if answer == "no-answer":
        held.append(invocation)
        return
    token = options.get("handle_token", "t")
    handle = "%s/request/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), token)
    requests[handle] = connection.register_object(handle, request_info, on_request_call, None, None)
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    if answer == "hold":
        return

    def respond():
        if handle not in requests:
            return False
        if answer == "paths":
            code, results = 0, {"uris": GLib.Variant("as", control.get("uris", []))}
        elif answer == "cancel":
            code, results = 1, {}
        else:
            code, results = 2, {}
        connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (code, results)))
        connection.unregister_object(requests.pop(handle))
        return False

    GLib.idle_add(respond)


def on_get_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 3)


def on_bus(connection, name):
    connection.register_object(PORTAL_PATH, chooser_info, on_chooser_call, on_get_property, None)


def on_name(connection, name):
    print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)


def on_lost(connection, name):
    print("name lost", file=sys.stderr, flush=True)
    loop.quit()


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, PORTAL_NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
loop.run()
