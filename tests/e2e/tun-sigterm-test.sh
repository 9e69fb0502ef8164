#!/usr/bin/env bash
# The end of a desktop session with TUN mode on, in the sandbox on a virtual
# display: the real client starts against the demo service, its start-up
# brings TUN mode up (interface, default route in its own table, policy
# rules), a curl to the direct page goes through the interface, and then the
# session ends it the way a logout does. Each way must leave no TUN
# interface, no policy rule and no route of the client's table behind, end
# with status 0 and write no crash log:
#   watchdog   SIGTERM to the watchdog (it passes it on to the worker)
#   session    SIGTERM to every process of the client at once (systemd ending
#              the session's scope)
#   display    the X server goes away first, then SIGTERM to both (a desktop
#              that closes its display before the session's processes end)
# Usage: tun-sigterm-test.sh VOXTERA REFSERVICE
set -euo pipefail
client=$(readlink -f -- "$1")
ref=$(readlink -f -- "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
((EUID == 0)) || { echo "needs root (network namespaces)"; exit 77; }
for tool in Xvfb dbus-daemon curl; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
# shellcheck source=service.sh
. "$here/service.sh"
work=$(mktemp -d /tmp/vx-tun-sigterm.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
service_prepare "$root" "$client" "$work"
exec "$root/tests/sandbox/run" "${service_sandbox[@]}" -- unshare -pf --mount-proc bash -c '
  set -uo pipefail
  here=$1 ref=$2 work=$3
  . "$here/service.sh"
  . "$here/display.sh"
  . "$here/tun_session.sh"
  pids=()
  service_start "$ref" "$work" || { echo "$service_error"; exit 1; }
  status=0
  for how in watchdog session display; do
    echo "== $how"
    mkdir -p "$work/display-$how"
    start_display "$work/display-$how" || exit 1
    tun_session_case "$work/client" "$how" || status=1
    stop_display
    [ $status -eq 0 ] || break
  done
  # A failed case may leave its client running; the PID namespace ends it
  # with this shell in any case.
  kill -KILL ${tun_command:-} ${tun_worker:-} 2>/dev/null
  kill "${pids[@]}" 2>/dev/null; wait
  exit $status
' bash "$here" "$ref" "$work"
