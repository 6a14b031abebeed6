#!/usr/bin/python3
"""The file chooser portal's peers on a private session bus, in two roles.

As the portal (a stand-in for xdg-desktop-portal), on the session bus of its
environment it owns org.freedesktop.portal.Desktop, serves
org.freedesktop.portal.FileChooser (OpenFile, SaveFile) and prints the bus
address on stdout once it is ready:

    file_chooser_portal.py CONTROL RECORD

As a chooser backend behind the real xdg-desktop-portal, it owns BUS_NAME and
serves org.freedesktop.impl.portal.FileChooser, the interface the portal hands
each request to. The portal finds it through a ".portal" file and the bus
starts it, so it takes its files from the environment it was started in
(QV_CHOOSER_CONTROL, QV_CHOOSER_RECORD):

    file_chooser_portal.py --backend BUS_NAME

How it answers each request is read from the control file at that moment, a
JSON object:
  {"answer": "paths", "uris": [...]}  response 0 with those addresses
  {"answer": "cancel"}                response 1 (the chooser's Cancel button)
  {"answer": "code", "code": N}       response N with no results (2 is what
                                      GTK's chooser answers for Esc or the
                                      window's close button)
  {"answer": "no-answer"}             the portal never replies to the call
  {"answer": "hold"}                  no response until the request is closed
  {"answer": "shape", "signature": S, "value": V}
                                      a Response of another shape: the
                                      signature S with the value V (the portal
                                      role only)
Every request is appended to the record file as one JSON line: the method,
the request's object path (a backend's), parent window, title and options
(byte strings as text without their NUL, with "<type>" beside each option's
D-Bus type); a Close of a request is recorded as
{"method": "Close", "path": ...}.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
BACKEND = sys.argv[1] == "--backend"

# OpenFile and SaveFile take and give the same; a backend is also given the
# request's handle and the caller's app id, and answers in its reply.
if BACKEND:
    ARGS = """<arg type="o" name="handle" direction="in"/><arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>"""
    INTERFACE, REQUEST, EXTRA = "org.freedesktop.impl.portal.FileChooser", "org.freedesktop.impl.portal.Request", ""
else:
    ARGS = """<arg type="s" name="parent_window" direction="in"/><arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>"""
    INTERFACE, REQUEST = "org.freedesktop.portal.FileChooser", "org.freedesktop.portal.Request"
    EXTRA = '<property name="version" type="u" access="read"/>'
CHOOSER_XML = '<node><interface name="%s">%s%s</interface></node>' % (
    INTERFACE, "".join('<method name="%s">%s</method>' % (m, ARGS) for m in ("OpenFile", "SaveFile")), EXTRA)
REQUEST_XML = """<node><interface name="%s"><method name="Close"/>
  <signal name="Response"><arg type="u" name="response"/><arg type="a{sv}" name="results"/></signal>
</interface></node>""" % REQUEST

if BACKEND:
    own_name = sys.argv[2]
    control_path, record_path = os.environ["QV_CHOOSER_CONTROL"], os.environ["QV_CHOOSER_RECORD"]
else:
    own_name = PORTAL_NAME
    control_path, record_path = sys.argv[1], sys.argv[2]
chooser_info = Gio.DBusNodeInfo.new_for_xml(CHOOSER_XML).interfaces[0]
request_info = Gio.DBusNodeInfo.new_for_xml(REQUEST_XML).interfaces[0]
held = []  # invocations never answered, kept alive on purpose
# Open requests: path -> registration id, and a backend's call held until
# the request is closed.
requests = {}
backend_held = {}


def record(entry):
    with open(record_path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def plain(value):
    """A GVariant option as JSON: byte strings as text without their NUL."""
    if value.get_type_string() == "ay":
        return bytes(value.get_data_as_bytes().get_data()).rstrip(b"\0").decode("utf-8", "replace")
    return value.unpack()


def reply_of(control):
    answer = control.get("answer")
    if answer == "paths":
        return 0, {"uris": GLib.Variant("as", control.get("uris", []))}
    if answer == "cancel":
        return 1, {}
    return control.get("code", 2), {}


def on_request_call(connection, sender, path, interface, method, parameters, invocation):
    record({"method": "Close", "path": path})
    registration = requests.pop(path, None)
    if registration is not None:
        connection.unregister_object(registration)
    call = backend_held.pop(path, None)
    if call is not None:
        call.return_value(GLib.Variant("(ua{sv})", (2, {})))
    invocation.return_value(None)


def on_chooser_call(connection, sender, path, interface, method, parameters, invocation):
    values = parameters.unpack()
    if BACKEND:
        handle, app_id, parent, title, options = values
    else:
        parent, title, options = values
        token = options.get("handle_token", "t")
        handle = "%s/request/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), token)
    raw = parameters.get_child_value(len(values) - 1)
    entry = {"method": method, "parent": parent, "title": title, "options": {}}
    if BACKEND:
        entry["path"] = handle
    for key in options:
        value = raw.lookup_value(key, None)
        entry["options"][key] = plain(value)
        entry["options"][key + "<type>"] = value.get_type_string()
    record(entry)
    with open(control_path, encoding="utf-8") as handle_file:
        control = json.load(handle_file)
    answer = control.get("answer")
    if answer == "no-answer":
        held.append(invocation)
        return
    requests[handle] = connection.register_object(handle, request_info, on_request_call, None, None)
    if BACKEND:
        if answer == "hold":
            backend_held[handle] = invocation
            return
        connection.unregister_object(requests.pop(handle))
        invocation.return_value(GLib.Variant("(ua{sv})", reply_of(control)))
        return
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    if answer == "hold":
        return

    def respond():
        if handle not in requests:
            return False
        if answer == "shape":
            body = GLib.Variant(control["signature"], tuple(control["value"]))
        else:
            body = GLib.Variant("(ua{sv})", reply_of(control))
        connection.emit_signal(sender, handle, REQUEST, "Response", body)
        connection.unregister_object(requests.pop(handle))
        return False

    GLib.idle_add(respond)


def on_get_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 3)


def on_bus(connection, name):
    connection.register_object(PORTAL_PATH, chooser_info, on_chooser_call, on_get_property, None)


def on_name(connection, name):
    if not BACKEND:
        print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)


def on_lost(connection, name):
    print("name lost", file=sys.stderr, flush=True)
    loop.quit()


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, own_name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
loop.run()
