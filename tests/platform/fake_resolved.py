#!/usr/bin/python3
"""A stand-in for systemd-resolved's link calls on a private bus: each
SetLinkDNS is appended to CALLS as "IFINDEX FAMILY ADDRESS", each
SetLinkDomains as "IFINDEX domains DOMAIN[~]...", ("~" for a routing domain)
each RevertLink as "IFINDEX revert"; interface 99 is refused with
AccessDenied, as resolved refuses a caller without the privilege, and
interface 98 takes SetLinkDNS but refuses the rest.
Writes READY once it owns the name.

Usage: fake_resolved.py BUS_ADDRESS CALLS READY"""
import ipaddress
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.resolve1.Manager">
<method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
<method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
<method name="RevertLink"><arg type="i" direction="in"/></method>
</interface></node>"""


def main():
    address, calls, ready = sys.argv[1:4]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def call(conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        index = args[0]
        if index == 99 or (index == 98 and method != "SetLinkDNS"):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no")
            return
        with open(calls, "a") as f:
            if method == "SetLinkDNS":
                for family, raw in args[1]:
                    f.write("%d %d %s\n" % (index, family, ipaddress.ip_address(bytes(raw))))
            elif method == "SetLinkDomains":
                f.write("%d domains %s\n" % (
                    index, " ".join(("~" if routing else "") + d for d, routing in args[1])))
            else:
                f.write("%d revert\n" % index)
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
