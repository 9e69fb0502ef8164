#!/usr/bin/env bash
# installed_user.sh WORK SCREENSHOT REFSERVICE  (run by package-install-test.sh
# inside the disposable root, in the sandbox (tests/sandbox/run) with the demo
# service prepared in WORK/service, in a PID namespace of its own)
#
# A normal user, made for the occasion (the overlays' /etc and a tmpfs over
# /home vanish with the namespace), starts the installed client on a virtual
# display with a session bus of their own in the session's runtime folder,
# as a desktop would:
#   - the window appears; "开始加载" starts the start-up, which brings TUN
#     mode up from the file capability alone, and the user's curl to the
#     direct page goes through the interface (a screenshot is saved to
#     SCREENSHOT);
#   - the worker runs as that user and holds CAP_NET_ADMIN, and only it, in
#     its effective set; it runs in the C library's secure mode, and its tray
#     item still registers on the user's session bus (tray_check.py);
#   - the data folder is ~/.local/share/voxtera/clientdata, the user's, 0700,
#     and nothing was written beside /usr/bin/voxtera;
#   - SIGTERM (what a session logout sends) ends it with status 0, without a
#     crash log, leaving no TUN interface, policy rule or route of its table,
#     and no file of the user anywhere outside the home.
set -euo pipefail
work=$1
shot=$2
ref=$3
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Debian's udev makes /dev/net/tun 0666; a container may not have: a node
# like the desktop's, in this namespace only.
if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
  mkdir -p "$work/dev" && mount -t tmpfs -o mode=0755 vx-dev "$work/dev"
  mknod -m 666 "$work/dev/tun" c 10 200
  mount --bind "$work/dev/tun" /dev/net/tun
fi
mount -t tmpfs -o mode=0755 vx-home /home
useradd -m -d /home/vxuser -s /bin/sh vxuser
home=/home/vxuser
uid=$(id -u vxuser)
# A /tmp of its own (WORK, which lives there, is carried over): what the
# user's processes leave there is checked below and never reaches the
# machine's. The session's runtime folder, as logind makes it, with the
# session bus in it.
mkdir /home/.work
mount --bind "$work" /home/.work
mount -t tmpfs -o mode=1777 vx-tmp /tmp
mkdir -p "$work"
mount --bind /home/.work "$work"
mount -t tmpfs -o mode=0755 vx-run-user /run/user
runtime=/run/user/$uid
install -d -o vxuser -g vxuser -m 0700 "$runtime"
data="$home/.local/share/voxtera/clientdata"

. "$here/../e2e/service.sh"
. "$here/../e2e/display.sh"
. "$here/../e2e/tun_session.sh"
pids=()
bus=
cleanup() {
  pkill -KILL -u vxuser 2>/dev/null || true
  [ -z "$bus" ] || wait "$bus" 2>/dev/null || true
  stop_display
  kill "${pids[@]}" 2>/dev/null || true
}
trap cleanup EXIT
service_start "$ref" "$work/service" || fail "$service_error"
# What the demo service's client starts with (the service's address, edge
# addresses found earlier), put in place by the user: the folders as the
# user's umask makes them.
runuser -u vxuser -- mkdir -p "$data"
cp "$work/service/client/clientdata/"* "$data/"
chown vxuser: "$data"/*
start_display "$work" || fail "no display"
runuser -u vxuser -- dbus-daemon --session --address="unix:path=$runtime/bus" --nofork --nopidfile \
  >"$work/user-bus.log" 2>&1 &
bus=$!
for _ in $(seq 100); do [ -S "$runtime/bus" ] && break; sleep 0.1; done
[ -S "$runtime/bus" ] || fail "the user's session bus did not start: $(cat "$work/user-bus.log")"

# The client's side runs as the user, with the user's own session bus.
# The desktop's tray host, on the user's bus before the client starts.
runuser -u vxuser -- env -i HOME="$home" PATH=/usr/bin:/bin DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" \
  /usr/bin/python3 "$here/tray_check.py" "$runtime/tray-check.txt" >"$work/tray.log" 2>&1 &
for _ in $(seq 50); do
  runuser -u vxuser -- env DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" \
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
as_user() {
  runuser -u vxuser -- env -i HOME="$home" USER=vxuser LOGNAME=vxuser PATH=/usr/bin:/bin \
    DISPLAY="$DISPLAY" NO_AT_BRIDGE=1 XDG_RUNTIME_DIR="$runtime" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" /usr/bin/voxtera \
    >"$work/user-out.txt" 2>"$work/user-err.txt"
}
tun_as=(runuser -u vxuser --)
tun_session_up "$data" /usr/bin/voxtera -- as_user || {
  tail -n 20 "$work/user-err.txt"
  ps -o pid,user,wchan:20,args -u vxuser
  fail "TUN mode as the user"
}

# The page paints within a few seconds: a bare white window compresses to
# a few hundred bytes.
for _ in $(seq 30); do
  import -display "$DISPLAY" -window root "$shot"
  [ "$(stat -c %s "$shot")" -gt 5000 ] && break
  sleep 0.5
done
[ "$(stat -c %s "$shot")" -gt 5000 ] || { tail -n 20 "$work/user-err.txt"; fail "the page did not paint ($shot)"; }
echo "screenshot: $shot"

worker=$tun_worker
capeff=$(sed -n 's/^CapEff:\s*//p' "/proc/$worker/status")
uid=$(awk '/^Uid:/{print $2}' "/proc/$worker/status")
[ "$uid" = "$(id -u vxuser)" ] || fail "worker uid $uid"
(( (16#$capeff >> 12) & 1 )) || fail "worker CapEff $capeff lacks cap_net_admin"
(( (16#$capeff & ~(1 << 12)) == 0 )) || fail "worker CapEff $capeff holds more than cap_net_admin"
echo "worker $worker: uid $uid, CapEff $capeff (cap_net_admin only)"

# The file capability puts the worker in the C library's secure mode
# (AT_SECURE, type 23 of the auxiliary vector): it drops LD_*, TMPDIR and the
# like, and GIO ignores GIO_EXTRA_MODULES; the session bus and XDG_* still
# work, so the tray registers with the desktop's host from the worker itself.
secure=$(/usr/bin/python3 -c 'import struct,sys
d = open(sys.argv[1], "rb").read()
print(dict(struct.iter_unpack("QQ", d)).get(23))' "/proc/$worker/auxv")
[ "$secure" = 1 ] || fail "the worker is not in secure mode (AT_SECURE $secure)"
for _ in $(seq 100); do [ -s "$runtime/tray-check.txt" ] && break; sleep 0.1; done
[ -s "$runtime/tray-check.txt" ] || fail "no tray item registered: $(cat "$work/tray.log")"
read -r trayPid trayMenu <"$runtime/tray-check.txt"
[ "$trayPid" = "$worker" ] || fail "the tray item belongs to process $trayPid, not the worker $worker"
grep -q '退出' <<<"$trayMenu" || fail "tray menu: $trayMenu"
echo "tray: the worker (secure mode) registered its item on the session bus; menu: $trayMenu"

[ "$(stat -c '%a %U' "$data")" = "700 vxuser" ] || fail "data folder $(stat -c '%a %U' "$data")"
[ -s "$data/run.log" ] || fail "no run.log in $data"
[ ! -e /usr/bin/clientdata ] || fail "clientdata beside /usr/bin/voxtera"
echo "data folder: $data ($(stat -c '%a %U' "$data"))"

tun_session_end "$data" watchdog || fail "the end on SIGTERM"
grep -q "exit by signal:15" "$data/run.log" || fail "run.log does not show the SIGTERM end"
# The client's files are the user's: any outside the home would outlive a
# removal of the package.
# (The session's runtime folder goes with the session: only listed.)
outside=$(find /tmp /var/tmp /dev/shm /run /etc /var /usr -xdev -path /run/user -prune -o \
  -user vxuser -print 2>/dev/null | head -n 20)
[ -z "$outside" ] || fail "files of the user outside the home: $outside"
echo "nothing of the user outside $home; in $runtime: $(ls -A "$runtime" | grep -v tray-check | tr '\n' ' ')"
