#!/usr/bin/python3
"""A stand-in for logind on a private bus: owns org.freedesktop.login1,
writes READY, then for each line "sleep" or "wake" read from FIFO emits
PrepareForSleep(true) or PrepareForSleep(false).

Usage: fake_logind.py BUS_ADDRESS READY FIFO"""
import sys
import threading

from gi.repository import Gio, GLib


def main():
    address, ready, fifo = sys.argv[1:4]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    loop = GLib.MainLoop()

    def emit(sleeping):
        bus.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "PrepareForSleep", GLib.Variant("(b)", (sleeping,)))
        bus.flush_sync(None)
        return False

    def reader():
        with open(fifo) as f:
            for line in f:
                GLib.idle_add(emit, line.strip() == "sleep")
        GLib.idle_add(loop.quit)

    def owned(*_):
        open(ready, "w").close()
        threading.Thread(target=reader, daemon=True).start()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE,
                                   owned, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
