#!/usr/bin/python3
"""A scripted StatusNotifierWatcher and tray host on a private session bus.

On the session bus of its environment it owns org.kde.StatusNotifierWatcher,
takes the items that register with it, and prints {"ready": true} once it
owns the name. Then it reads one JSON command a line on stdin and answers
each with one JSON line on stdout, as the desktop's tray would talk to an
item:
  {"op": "items"}                       {"items": [service, ...]} registered so far
  {"op": "properties", "item": N}       {"properties": {...}} of the Nth item
  {"op": "call", "item": N, "method": M, "signature": S, "args": [...]}
                                        calls M on the item; {"reply": [...]}
  {"op": "menu", "item": N, "method": M, "signature": S, "args": [...]}
                                        calls M on the item's dbusmenu object
  {"op": "click", "item": N, "id": I}   sends the menu entry I a "clicked" event
  {"op": "signals"}                     {"signals": [...]} the items' signals
                                        since the last such command
A failed call answers {"error": message}.

    status_notifier_watcher.py
"""
import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

watcher_info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
items = []  # (bus name, object path), in registration order
signals = []


def on_watcher_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        service = parameters.unpack()[0]
        # A path names an object of the caller; a bus name, its
        # /StatusNotifierItem object.
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        if item not in items:
            items.append(item)
        connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (item[0] + item[1],)))
    invocation.return_value(None)


def on_watcher_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [bus + path for bus, path in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_signal(connection, sender, path, interface, name, parameters):
    if interface in (ITEM, MENU):
        signals.append({"sender": sender, "path": path, "interface": interface, "name": name,
                        "args": parameters.unpack()})


def call(connection, destination, path, interface, method, signature, args):
    parameters = GLib.Variant(signature, tuple(args)) if signature else None
    reply = connection.call_sync(destination, path, interface, method, parameters, None,
                                 Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack() if reply is not None else []


def menu_path(connection, item):
    bus, path = item
    return call(connection, bus, path, "org.freedesktop.DBus.Properties", "Get", "(ss)", [ITEM, "Menu"])[0]


def answer(connection, command):
    op = command["op"]
    if op == "items":
        return {"items": [bus + path for bus, path in items]}
    if op == "signals":
        taken = list(signals)
        signals.clear()
        return {"signals": taken}
    item = items[command["item"]]
    if op == "properties":
        return {"properties": call(connection, item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                                   "(s)", [ITEM])[0]}
    if op == "call":
        return {"reply": call(connection, item[0], item[1], ITEM, command["method"], command["signature"],
                              command["args"])}
    if op == "menu":
        return {"reply": call(connection, item[0], menu_path(connection, item), MENU, command["method"],
                              command["signature"], command["args"])}
    if op == "click":
        parameters = GLib.Variant("(isvu)", (command["id"], "clicked", GLib.Variant("s", ""), 0))
        connection.call_sync(item[0], menu_path(connection, item), MENU, "Event", parameters, None,
                             Gio.DBusCallFlags.NONE, 10000, None)
        return {"reply": []}
    return {"error": "unknown op " + op}


def on_command(channel, condition, connection):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        reply = answer(connection, json.loads(line))
    except GLib.Error as error:
        reply = {"error": error.message}
    # Signals sent before a call's reply are taken in before the next command.
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)
    print(json.dumps(reply, default=lambda value: list(value)), flush=True)
    return True


def on_bus(connection, name):
    connection.register_object("/StatusNotifierWatcher", watcher_info, on_watcher_call, on_watcher_property, None)
    connection.signal_subscribe(None, None, None, None, None, Gio.DBusSignalFlags.NONE, on_signal)


def on_name(connection, name):
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      on_command, connection)
    print(json.dumps({"ready": True}), flush=True)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda connection, name: loop.quit())
loop.run()
