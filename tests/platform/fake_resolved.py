#!/usr/bin/python3
"""A stand-in for systemd-resolved's SetLinkDNS on a private bus: each call
is appended to CALLS as "IFINDEX FAMILY ADDRESS"; interface 99 is refused
with AccessDenied, as resolved refuses a caller without the privilege.
Writes READY once it owns the name.

Usage: fake_resolved.py BUS_ADDRESS CALLS READY"""
import ipaddress
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.resolve1.Manager">
<method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
</interface></node>"""


def main():
    address, calls, ready = sys.argv[1:4]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def call(conn, sender, path, iface, method, params, invocation):
        index, servers = params.unpack()
        if index == 99:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no")
            return
        with open(calls, "a") as f:
            for family, raw in servers:
                f.write("%d %d %s\n" % (index, family, ipaddress.ip_address(bytes(raw))))
        invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/org/freedesktop/resolve1", node.interfaces[0], call, None, None)
    loop = GLib.MainLoop()

    def owned(*_):
        open(ready, "w").close()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.resolve1", Gio.BusNameOwnerFlags.NONE,
                                   owned, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
