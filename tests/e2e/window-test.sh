#!/bin/sh
# The real client's window and tray on a virtual display in the sandbox, with
# one of the window scenarios (tests/e2e/SCENARIO.py): window_close (closing
# the window asks whether to quit or hide), window_second (start at login, a
# second launch, a start in the tray), window_scheme (the page follows the
# desktop's light or dark preference), window_place (the window keeps its
# position between runs).
# Usage: window-test.sh VOXTERA SANDBOX_RUN SCENARIO
set -eu
client=$1
run=$2
scenario=$3
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$here/$scenario.py" ] || { echo "no scenario $scenario"; exit 2; }
for tool in Xvfb dbus-daemon xdotool; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import Xlib, gi' 2>/dev/null || { echo "python3-xlib or python3-gi is not installed"; exit 77; }
work=$(mktemp -d /tmp/vx-window-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/client" "$work/home"
cp "$client" "$work/client/voxtera"
# As for the headless page test: the public resolver's address is local, so
# the client finds a source address; nothing else is reachable.
exec "$run" --local 8.8.8.8/32 -- unshare -pf --mount-proc sh -c '
  . "$2/display.sh"
  start_display "$1" || exit 1
  # A private home: the autostart folder and desktop settings are never the
  # real user'"'"'s.
  HOME="$1/home" XDG_CONFIG_HOME="$1/home/.config"
  export HOME XDG_CONFIG_HOME
  status=0
  /usr/bin/python3 "$2/$3.py" "$1/client" || status=1
  if [ $status -ne 0 ]; then
    echo "--- run.log"; grep -v failCount "$1/client/clientdata/run.log" | tail -40
    echo "--- stderr"; tail -20 "$1/client/err.txt"
  fi
  stop_display
  exit $status
' sh "$work" "$here" "$scenario"
