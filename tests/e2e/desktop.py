"""The desktop around the real client in window tests: a tray host on the
session bus and the window manager's part of closing a window.

The tray host owns org.kde.StatusNotifierWatcher before the client starts, so
the client's indicator takes the StatusNotifierItem path (without a watcher
it falls back to an XEmbed icon nobody could click); it reads the item's
exported menu (com.canonical.dbusmenu) and clicks entries as a panel does.

Closing a window is what a window manager does on a click on the title bar's
close button: the ICCCM WM_DELETE_WINDOW client message sent to the window.
Dialogs are answered with real key presses (xdotool, over XTEST)."""
import os
import re
import subprocess
import threading
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402  Debian python3-gi
from Xlib import X, Xatom, display, protocol  # noqa: E402  Debian python3-xlib

WATCHER_XML = """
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
</node>"""


class Failure(Exception):
    pass


def wait_for(what, check, limit):
    """Polls check() until it returns something true; fails after limit seconds."""
    end = time.time() + limit
    while True:
        value = check()
        if value:
            return value
        if time.time() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


class TrayHost:
    """A StatusNotifierWatcher and host on the session bus."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (bus name, object path) in order of registration
        self.lock = threading.Lock()
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call,
                                 self._property, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: owned.set(), lambda *_: owned.set())
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        if not owned.wait(10):
            raise Failure("could not own org.kde.StatusNotifierWatcher")

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            # An item names either its object path (on the caller's
            # connection) or a bus name (at the standard path).
            item = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def _property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def item(self, limit):
        """The item registered last."""
        def last():
            with self.lock:
                return self.items[-1] if self.items else None
        return wait_for("the client's tray item to register", last, limit)

    def forget(self):
        with self.lock:
            self.items.clear()

    def _get(self, name, path, iface, prop):
        r = self.bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", (iface, prop)), None,
                               Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]

    def item_property(self, prop, limit=10):
        name, path = self.item(limit)
        return self._get(name, path, "org.kde.StatusNotifierItem", prop)

    def menu(self):
        """The item's menu as [(id, label or "-", [sub-entries])]."""
        name, path = self.item(10)
        menu_path = self.item_property("Menu")
        r = self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, ["label", "type"])),
                               None, Gio.DBusCallFlags.NONE, 5000, None)
        _, layout = r.unpack()

        def walk(node):
            entry_id, props, children = node
            out = []
            for c in children:
                cid, cprops, _ = c
                if cprops.get("type") == "separator":
                    out.append((cid, "-", []))
                else:
                    out.append((cid, cprops.get("label", ""), walk(c)))
            return out
        return walk(layout)

    def checked(self, label):
        """The check mark of the top-level entry with this label: True, False,
        or None when the entry carries none."""
        name, path = self.item(10)
        menu_path = self.item_property("Menu")
        r = self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, 1, ["label", "toggle-type",
                                                              "toggle-state"])),
                               None, Gio.DBusCallFlags.NONE, 5000, None)
        _, (_, _, children) = r.unpack()
        for _, props, _ in children:
            if props.get("label") == label:
                if props.get("toggle-type") != "checkmark":
                    return None
                return props.get("toggle-state") == 1
        raise Failure("no tray entry %r" % label)

    def click(self, label, ends=False):
        """Sends the "clicked" event for the top-level entry with this label.

        With ends=True the entry ends the client: it may leave the bus before
        its reply goes out (a panel ignores the reply), so a call that the bus
        ends with NoReply counts as delivered; the caller then checks that the
        client ended cleanly."""
        name, _ = self.item(10)
        menu_path = self.item_property("Menu")
        ids = [e[0] for e in self.menu() if e[1] == label]
        if not ids:
            raise Failure("no tray entry %r" % label)
        try:
            self.bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                               GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""),
                                                       int(time.time()) & 0xffffffff)),
                               None, Gio.DBusCallFlags.NONE, 5000, None)
        except GLib.Error as e:
            if not (ends and "org.freedesktop.DBus.Error.NoReply" in e.message):
                raise


class Screen:
    """Top-level windows of the X display and the window manager's part."""

    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.wm_protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.d.intern_atom("WM_DELETE_WINDOW")
        self.net_wm_name = self.d.intern_atom("_NET_WM_NAME")
        self.utf8 = self.d.intern_atom("UTF8_STRING")

    def title(self, w):
        try:
            p = w.get_full_property(self.net_wm_name, self.utf8)
            if p:
                return p.value.decode("utf-8", "replace")
            p = w.get_full_property(Xatom.WM_NAME, X.AnyPropertyType)
            return p.value.decode("latin-1") if p else ""
        except Exception:  # the window went away meanwhile
            return ""

    def toplevels(self):
        """[(window, title, mapped)] of the root's children that carry a title."""
        out = []
        for w in self.root.query_tree().children:
            t = self.title(w)
            if not t:
                continue
            try:
                mapped = w.get_attributes().map_state == X.IsViewable
            except Exception:
                continue
            out.append((w, t, mapped))
        return out

    def find(self, prefix, mapped=None):
        for w, t, m in self.toplevels():
            if t.startswith(prefix) and (mapped is None or m == mapped):
                return w
        return None

    def mapped(self, w):
        try:
            return w.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def geometry(self, w):
        g = w.get_geometry()
        t = w.translate_coords(self.root, 0, 0)
        return -t.x, -t.y, g.width, g.height

    def fixed_size(self, w):
        """(width, height) when the window asks for exactly one size, else None."""
        h = w.get_wm_normal_hints()
        if h and h.min_width and (h.min_width, h.min_height) == (h.max_width, h.max_height):
            return h.min_width, h.min_height
        return None

    def icon_sizes(self, w):
        """Sizes of the images in the window's _NET_WM_ICON."""
        p = w.get_full_property(self.d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
        out, v = [], list(p.value) if p else []
        while len(v) >= 2 and len(v) >= 2 + v[0] * v[1]:
            out.append((v[0], v[1]))
            v = v[2 + v[0] * v[1]:]
        return out

    def supports_delete(self, w):
        protocols = w.get_wm_protocols() or []
        return self.wm_delete in protocols

    def close(self, w):
        """What a window manager sends when the user clicks the close button."""
        if not self.supports_delete(w):
            raise Failure("the window does not take part in WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=w, client_type=self.wm_protocols,
                                          data=(32, [self.wm_delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        self.d.flush()


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True)


def answer_dialog(screen, title, key, limit):
    """Focuses the dialog with this title and presses key (e.g. alt+n).
    Returns the window the dialog declared itself transient for, if any."""
    w = wait_for("the dialog " + repr(title), lambda: screen.find(title, mapped=True), limit)
    owner = w.get_wm_transient_for()
    # No window manager gives it the focus: take it as one would.
    xdotool("windowfocus", "--sync", w.id)
    time.sleep(0.2)
    xdotool("key", "--clearmodifiers", key)
    return owner


def start_client(work, *args):
    """Starts ./voxtera in work as a user would, without leak reports (the
    desktop libraries keep memory until the end)."""
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    return subprocess.Popen(["./voxtera", *args], cwd=work, env=env,
                            stdout=open(os.path.join(work, "out.txt"), "a"),
                            stderr=open(os.path.join(work, "err.txt"), "a"))


def ended_cleanly(client, work, how):
    """Waits for the client to end after how; status 0 and no crash log."""
    t0 = time.time()
    try:
        status = client.wait(10)
    except subprocess.TimeoutExpired:
        raise Failure("the client did not end after " + how)
    print("%s: client ended with status %d after %.2f s" % (how, status, time.time() - t0))
    if status != 0:
        raise Failure("exit status %d" % status)
    data = os.path.join(work, "clientdata")
    logs = [f for f in os.listdir(data) if re.fullmatch(r"\d{8}_\d{6}\.log", f)]
    if logs:
        raise Failure("crash log left: %s" % logs)


PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg name="namespace" type="s"/><arg name="key" type="s"/><arg name="value" type="v"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>"""


class SettingsPortal:
    """The desktop portal's Settings interface on the session bus, holding
    only org.freedesktop.appearance color-scheme (0 no preference, 1 dark,
    2 light), as xdg-desktop-portal serves it."""

    PATH = "/org/freedesktop/portal/desktop"
    IFACE = "org.freedesktop.portal.Settings"

    def __init__(self, scheme):
        self.scheme = scheme
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        node = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML)
        self.reg = self.bus.register_object(self.PATH, node.interfaces[0], self._call,
                                            lambda *a: GLib.Variant("u", 2), None)
        owned = threading.Event()
        self.own = Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.portal.Desktop",
                                                  Gio.BusNameOwnerFlags.NONE,
                                                  lambda *_: owned.set(), lambda *_: owned.set())
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        if not owned.wait(10):
            raise Failure("could not own org.freedesktop.portal.Desktop")

    def _value(self):
        return GLib.Variant("u", self.scheme)

    def _call(self, conn, sender, path, iface, method, params, invocation):
        namespace, key = params.unpack()
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                         "Requested setting not found")
            return
        if method == "ReadOne":
            invocation.return_value(GLib.Variant("(v)", (self._value(),)))
        else:  # Read wraps the value once more
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", self._value()),)))

    def change(self, scheme):
        """The user switches the preference: SettingChanged goes out."""
        self.scheme = scheme
        self.bus.emit_signal(None, self.PATH, self.IFACE, "SettingChanged",
                             GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                    self._value())))

    def close(self):
        Gio.bus_unown_name(self.own)
        self.bus.unregister_object(self.reg)
        self.loop.quit()
