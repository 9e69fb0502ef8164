#!/usr/bin/python3
"""The desktop's tray host for the installed client, run as its user on the
user's session bus before the client starts: waits for the client's tray
item, reads its menu, and writes the process id of the connection that
registered it, with the menu's top-level labels, to OUT (one line). Keeps
serving until it is ended.

Usage: tray_check.py OUT"""
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop import Failure, TrayHost  # noqa: E402
from gi.repository import GLib, Gio  # noqa: E402

LIMIT = 120  # seconds: guards against a hang only


def main():
    tray = TrayHost()
    name, _ = tray.item(LIMIT)
    labels = [label for _, label, _ in tray.menu() if label != "-"]
    r = tray.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
    pid = r.unpack()[0]
    with open(sys.argv[1] + ".part", "w", encoding="utf-8") as f:
        f.write("%d %s\n" % (pid, " ".join(labels)))
    os.rename(sys.argv[1] + ".part", sys.argv[1])
    while True:  # the host serves on its own thread
        time.sleep(3600)


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAIL:", e)
        sys.exit(1)
