#!/usr/bin/python3
"""The desktop's side of the tray on a private session bus, for the tests.

  sni_bus.py watcher            a StatusNotifierWatcher with a host registered,
                                as a desktop panel runs it; prints each item
                                that registers, one line each
  sni_bus.py items              the items registered with the watcher
  sni_bus.py tooltip ITEM       ITEM's ToolTip: its title, then its text
  sni_bus.py menu ITEM          ITEM's menu (com.canonical.dbusmenu), one entry a
                                line: id, label, enabled, toggle state (-1: none)
  sni_bus.py click ITEM ID      sends the menu entry ID a "clicked" event

ITEM is a bus name as registered (optionally followed by an object path).
DBUS_SESSION_BUS_ADDRESS names the bus.
"""
import sys
import time

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"

WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


def run_watcher():
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, WATCHER_PATH)
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            # An item names its bus name or only its object path.
            item = service if not service.startswith("/") else sender + service
            if item not in self.items:
                self.items.append(item)
                print(item, flush=True)
            self.StatusNotifierItemRegistered(item)

        @dbus.service.method(WATCHER, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        # Qt reads the properties through the introspection data, which
        # dbus-python does not give for properties: the whole interface here.
        @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
        def Introspect(self):
            return WATCHER_XML

        @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.GetAll(interface)[name]

        @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

    watcher = Watcher()
    # The name last: a client that sees it finds the object ready.
    name = dbus.service.BusName(WATCHER, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


def split_item(item):
    if "/" in item:
        name, path = item.split("/", 1)
        return name, "/" + path
    return item, "/StatusNotifierItem"


def item_object(bus, item):
    name, path = split_item(item)
    return name, bus.get_object(name, path)


def tooltip(bus, item):
    _, obj = item_object(bus, item)
    tip = obj.Get(ITEM_IFACE, "ToolTip", dbus_interface=PROPS)
    print(str(tip[2]))
    print(str(tip[3]))


def menu(bus, item):
    name, obj = item_object(bus, item)
    menu_path = obj.Get(ITEM_IFACE, "Menu", dbus_interface=PROPS)
    menu_obj = bus.get_object(name, menu_path)
    menu_obj.AboutToShow(dbus.Int32(0), dbus_interface=MENU_IFACE)
    _, layout = menu_obj.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                                   dbus_interface=MENU_IFACE)

    def walk(node):
        for child in node[2]:
            entry_id, props = int(child[0]), child[1]
            if str(props.get("type", "")) != "separator":
                enabled = bool(props.get("enabled", True))
                toggle = int(props.get("toggle-state", -1)) if "toggle-type" in props else -1
                print("%d\t%s\t%d\t%d" % (entry_id, str(props.get("label", "")), enabled, toggle))
            walk(child)

    walk(layout)


def click(bus, item, entry_id):
    name, obj = item_object(bus, item)
    menu_path = obj.Get(ITEM_IFACE, "Menu", dbus_interface=PROPS)
    menu_obj = bus.get_object(name, menu_path)
    menu_obj.Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                   dbus_interface=MENU_IFACE)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[1]
    if command == "watcher":
        run_watcher()
        return 0
    bus = dbus.SessionBus()
    try:
        if command == "items":
            obj = bus.get_object(WATCHER, WATCHER_PATH)
            for item in obj.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS):
                print(str(item))
        elif command == "tooltip":
            tooltip(bus, argv[2])
        elif command == "menu":
            menu(bus, argv[2])
        elif command == "click":
            click(bus, argv[2], int(argv[3]))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except dbus.exceptions.DBusException as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
