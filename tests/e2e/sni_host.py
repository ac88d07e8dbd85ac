#!/usr/bin/python3
"""A desktop's tray host on the session bus, as far as the tests need one.

  sni_host.py watcher         runs org.kde.StatusNotifierWatcher with a host
                              registered, so that Qt exports its tray icon as a
                              StatusNotifierItem; prints each item it registers.
  sni_host.py click PATTERN   clicks the first entry of the registered item's
                              menu (com.canonical.dbusmenu) whose label matches
                              the regular expression PATTERN; status 1 when no
                              item or entry matches.
  sni_host.py tooltip         prints the registered item's ToolTip title.

The bus is the one DBUS_SESSION_BUS_ADDRESS names.
"""
import re
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
ITEM_IFACE = 'org.kde.StatusNotifierItem'
MENU_IFACE = 'com.canonical.dbusmenu'


INTROSPECTION = f"""<node>
  <interface name="{WATCHER}">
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
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{{sv}}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.items = []

    @dbus.service.method(WATCHER, in_signature='s', out_signature='', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Qt names its own service; an item may also give only a path.
        name = service if not service.startswith('/') else sender + service
        if name not in self.items:
            self.items.append(name)
            print('registered', name, flush=True)
            self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature='')
    def StatusNotifierHostRegistered(self):
        pass

    # Qt reads the properties through an interface built from this.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature='', out_signature='s')
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {
            'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'ProtocolVersion': dbus.Int32(0),
        }


def run_watcher():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del watcher, name


def registered_item(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    items = watcher.Get(WATCHER, 'RegisteredStatusNotifierItems', dbus_interface=dbus.PROPERTIES_IFACE)
    if not items:
        return None
    service = str(items[-1])
    path = '/StatusNotifierItem'
    if '/' in service:
        service, rest = service.split('/', 1)
        path = '/' + rest
    return bus.get_object(service, path), service


def walk(layout):
    item_id, props, children = layout
    yield int(item_id), props
    for child in children:
        yield from walk(child)


def click(pattern):
    bus = dbus.SessionBus()
    found = registered_item(bus)
    if not found:
        print('no item', file=sys.stderr)
        return 1
    item, service = found
    menu_path = item.Get(ITEM_IFACE, 'Menu', dbus_interface=dbus.PROPERTIES_IFACE)
    menu = bus.get_object(service, menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface=MENU_IFACE)
    for item_id, props in walk(layout):
        label = str(props.get('label', '')).replace('_', '')
        if item_id != 0 and re.search(pattern, label) and props.get('enabled', True):
            menu.Event(item_id, 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU_IFACE)
            print('clicked', item_id, label)
            return 0
    print('no entry', file=sys.stderr)
    return 1


def tooltip():
    bus = dbus.SessionBus()
    found = registered_item(bus)
    if not found:
        return 1
    item, _ = found
    _, _, title, _ = item.Get(ITEM_IFACE, 'ToolTip', dbus_interface=dbus.PROPERTIES_IFACE)
    print(str(title))
    return 0


if __name__ == '__main__':
    if len(sys.argv) >= 2 and sys.argv[1] == 'watcher':
        run_watcher()
    elif len(sys.argv) == 3 and sys.argv[1] == 'click':
        sys.exit(click(sys.argv[2]))
    elif len(sys.argv) == 2 and sys.argv[1] == 'tooltip':
        sys.exit(tooltip())
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
