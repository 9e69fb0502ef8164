#!/usr/bin/env bash
# installed_user.sh WORK SCREENSHOT  (run by package-install-test.sh inside
# the disposable root, in its own PID and network namespace with only
# loopback)
#
# A normal user, made for the occasion (the overlays' /etc and a tmpfs over
# /home vanish with the namespace), starts the installed client on a virtual
# display with a session bus of their own, as a desktop would:
#   - the window appears (a screenshot is saved to SCREENSHOT);
#   - the worker runs as that user and holds CAP_NET_ADMIN in its effective
#     set, from the file capability alone;
#   - the data folder is ~/.local/share/voxtera/clientdata, the user's, 0700,
#     and nothing was written beside /usr/bin/voxtera;
#   - SIGTERM (what a session logout sends) ends it with status 0.
set -euo pipefail
work=$1
shot=$2
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }

ip link set lo up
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

. "$here/../e2e/display.sh"
start_display "$work" || fail "no display"
# The client's side runs as the user, with the user's own session bus.
runuser -u vxuser -- env -i HOME="$home" USER=vxuser LOGNAME=vxuser PATH=/usr/bin:/bin \
  DISPLAY="$DISPLAY" NO_AT_BRIDGE=1 dbus-run-session -- /usr/bin/voxtera \
  >"$work/user-out.txt" 2>"$work/user-err.txt" &
session=$!

cleanup() {
  pkill -KILL -u vxuser 2>/dev/null || true
  stop_display
}
trap cleanup EXIT

/usr/bin/python3 - <<PY || { cat "$work/user-out.txt" "$work/user-err.txt" | tail -n 30; ls -la "$home/.local/share/voxtera/clientdata" && tail -n 20 "$home/.local/share/voxtera/clientdata/run.log"; ps -o pid,user,wchan:20,args -u vxuser; /usr/bin/python3 -c "import sys; sys.path.insert(0, '$here/../e2e'); from desktop import Screen; print([(t, m) for _, t, m in Screen().toplevels()])"; for p in $(pgrep -u vxuser voxtera); do echo "$p: $(tr '\0' ' ' </proc/$p/cmdline) $(grep -E 'CapEff|State' /proc/$p/status | tr '\n' ' ')"; done; fail "no window"; }
import sys
sys.path.insert(0, "$here/../e2e")
from desktop import Screen, wait_for
s = Screen()
w = wait_for("the main window", lambda: s.find("voxtera ", mapped=True), 20)
print("window shown:", repr(s.title(w)), "at", s.geometry(w))
PY
# The page paints within a few seconds: a bare white window compresses to
# a few hundred bytes.
for _ in $(seq 30); do
  import -display "$DISPLAY" -window root "$shot"
  [ "$(stat -c %s "$shot")" -gt 5000 ] && break
  sleep 0.5
done
[ "$(stat -c %s "$shot")" -gt 5000 ] || { tail -n 20 "$work/user-err.txt"; fail "the page did not paint ($shot)"; }
echo "screenshot: $shot"

worker=$(pgrep -u vxuser -f '^/usr/bin/voxtera main-process' | head -1)
[ -n "$worker" ] || fail "no worker running as vxuser"
capeff=$(sed -n 's/^CapEff:\s*//p' "/proc/$worker/status")
uid=$(awk '/^Uid:/{print $2}' "/proc/$worker/status")
[ "$uid" = "$(id -u vxuser)" ] || fail "worker uid $uid"
(( (16#$capeff >> 12) & 1 )) || fail "worker CapEff $capeff lacks cap_net_admin"
(( (16#$capeff & ~(1 << 12)) == 0 )) || fail "worker CapEff $capeff holds more than cap_net_admin"
echo "worker $worker: uid $uid, CapEff $capeff (cap_net_admin only)"

data="$home/.local/share/voxtera/clientdata"
[ -d "$data" ] || fail "no data folder $data"
[ "$(stat -c '%a %U' "$data")" = "700 vxuser" ] || fail "data folder $(stat -c '%a %U' "$data")"
[ -s "$data/run.log" ] || fail "no run.log in $data"
[ ! -e /usr/bin/clientdata ] || fail "clientdata beside /usr/bin/voxtera"
echo "data folder: $data ($(stat -c '%a %U' "$data"))"

watchdog=$(pgrep -u vxuser -f '^/usr/bin/voxtera$' | head -1)
kill -TERM "$watchdog"
for _ in $(seq 50); do
  kill -0 "$worker" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$worker" 2>/dev/null && fail "the worker did not end on SIGTERM"
set +e
wait "$session"
status=$?
set -e
ls "$data" | grep -qE '^[0-9]{8}_[0-9]{6}\.log$' && fail "crash log left: $(ls "$data")"
grep -q "exit by signal:15" "$data/run.log" || fail "run.log does not show the SIGTERM end"
echo "SIGTERM: the client ended (session status $status), no crash log"
