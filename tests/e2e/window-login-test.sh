#!/usr/bin/env bash
# The real client's window against the demo service in the sandbox, on a
# virtual display: log in by real input, see the server list, quit from the
# tray (window_login.py). With a third argument, the window's picture is
# saved there (docs/window-logged-in.png is made this way).
# Usage: window-login-test.sh VOXTERA REFSERVICE [PICTURE.png]
set -euo pipefail
client=$(readlink -f -- "$1")
ref=$(readlink -f -- "$2")
shot=${3:+$(readlink -f -- "$3")}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
((EUID == 0)) || { echo "needs root (network namespaces)"; exit 77; }
for tool in Xvfb dbus-daemon xdotool import; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import Xlib, gi' 2>/dev/null || { echo "python3-xlib or python3-gi is not installed"; exit 77; }
# shellcheck source=service.sh
. "$here/service.sh"
work=$(mktemp -d /tmp/vx-window-login.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
service_prepare "$root" "$client" "$work"
# The service offers a newer version (answered No in the window).
mkdir -p "$work/api/version"
printf '%s\n' '{"version":"20.0.100","text":"A newer version.","url":"https://api.voxtera.example/files/voxtera-20.0.100.bin"}' \
  >"$work/api/version/windows_vpn_v.json"
exec "$root/tests/sandbox/run" "${service_sandbox[@]}" -- unshare -pf --mount-proc bash -c '
  here=$1 ref=$2 work=$3 shot=$4
  . "$here/service.sh"
  . "$here/display.sh"
  pids=()
  service_start "$ref" "$work" || { echo "$service_error"; exit 1; }
  start_display "$work" || exit 1
  status=0
  /usr/bin/python3 "$here/window_login.py" "$work/client" ${shot:+"$shot"} || status=1
  if [ $status -ne 0 ]; then
    echo "--- run.log"; grep -v failCount "$work/client/clientdata/run.log" | tail -40
    echo "--- stderr"; tail -20 "$work/client/err.txt"
  fi
  stop_display
  kill "${pids[@]}" 2>/dev/null; wait
  exit $status
' bash "$here" "$ref" "$work" "$shot"
