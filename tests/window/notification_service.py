#!/usr/bin/python3
"""A stand-in for the desktop's notification service on the session bus.

Every Notify call is appended to the file named first, one JSON object a line.
A line "press N" on standard input presses notification N, as a person would
(the service emits ActionInvoked with the "default" action). Prints "ready"
once it owns the service's name.
"""
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

record_path = sys.argv[1]
last_id = 0
bus = None


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global last_id
    if method == "Notify":
        app, _replaces, _icon, summary, body, actions, _hints, _timeout = parameters.unpack()
        last_id += 1
        with open(record_path, "a", encoding="utf-8") as out:
            out.write(json.dumps({"id": last_id, "app": app, "summary": summary, "body": body,
                                  "actions": actions}, ensure_ascii=False) + "\n")
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "kelvo tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(connection, _name):
    global bus
    bus = connection
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object(PATH, node.interfaces[0], on_call, None, None)


def on_name(_connection, _name):
    print("ready", flush=True)


def on_input(channel, _condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if len(words) == 2 and words[0] == "press" and bus is not None:
        bus.emit_signal(None, PATH, "org.freedesktop.Notifications", "ActionInvoked",
                        GLib.Variant("(us)", (int(words[1]), "default")))
    return True


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *_: sys.exit("could not own " + NAME))
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  on_input)
loop = GLib.MainLoop()
loop.run()
