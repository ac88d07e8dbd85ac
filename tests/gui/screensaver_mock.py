#!/usr/bin/python3
"""Desktop screensaver services for tests, on the bus of DBUS_SESSION_BUS_ADDRESS.

Commands on standard input, one a line; each is answered "ok" on standard
output once done:
  own NAME              takes the well-known NAME (say org.xfce.ScreenSaver)
  release NAME          gives it up (the service and its objects leave the bus)
  active NAME PATH 0|1  from now on GetActive of NAME answers that value at
                        PATH (interface NAME), and ActiveChanged(value) is
                        emitted from PATH with interface NAME
  stranger NAME PATH 0|1  the same signal from another connection, which
                        owns nothing
"""

import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
address = __import__("os").environ["DBUS_SESSION_BUS_ADDRESS"]
bus = dbus.bus.BusConnection(address)
stranger = dbus.bus.BusConnection(address)
values = {}  # (name, path) -> bool


def answer_get_active(connection, message):
    if not isinstance(message, dbus.lowlevel.MethodCallMessage) or message.get_member() != "GetActive":
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    key = (message.get_interface(), message.get_path())
    if key not in values:
        reply = dbus.lowlevel.ErrorMessage(message, "org.freedesktop.DBus.Error.UnknownObject", "no such object")
    else:
        reply = dbus.lowlevel.MethodReturnMessage(message)
        reply.append(dbus.Boolean(values[key]))
    connection.send_message(reply)
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


bus.add_message_filter(answer_get_active)


def signal(connection, name, path, value):
    message = dbus.lowlevel.SignalMessage(path, name, "ActiveChanged")
    message.append(dbus.Boolean(value))
    connection.send_message(message)
    connection.flush()


def on_line(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if words[0] == "own":
        bus.request_name(words[1], dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    elif words[0] == "release":
        bus.release_name(words[1])
        for key in [k for k in values if k[0] == words[1]]:
            del values[key]
    elif words[0] == "active":
        values[(words[1], words[2])] = words[3] == "1"
        signal(bus, words[1], words[2], words[3] == "1")
    elif words[0] == "stranger":
        signal(stranger, words[1], words[2], words[3] == "1")
    print("ok", flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
print("ready", flush=True)
loop = GLib.MainLoop()
loop.run()
