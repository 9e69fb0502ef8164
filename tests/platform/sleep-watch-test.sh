#!/bin/sh
# The wake-up from suspend, against a stand-in for logind on a private bus.
# Usage: sleep-watch-test.sh TEST_BINARY
set -eu
command -v dbus-daemon >/dev/null || { echo "dbus-daemon is not installed"; exit 77; }
/usr/bin/python3 -c 'import gi' 2>/dev/null || { echo "python3-gi is not installed"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vx-sleep-test.XXXXXX)
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" >"$work/dbus.log" 2>&1 &
bus_pid=$!
fake_pid=
cleanup() {
  [ -z "$fake_pid" ] || kill "$fake_pid" 2>/dev/null || true
  kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
i=0
until [ -s "$work/bus" ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "dbus-daemon did not start"; exit 1; }; sleep 0.1
done
address=$(head -1 "$work/bus")
mkfifo "$work/fifo"
/usr/bin/python3 "$here/fake_logind.py" "$address" "$work/ready" "$work/fifo" &
fake_pid=$!
i=0
until [ -e "$work/ready" ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "the stand-in did not start"; exit 1; }; sleep 0.1
done
VX_TEST_BUS="$address" VX_TEST_FIFO="$work/fifo" "$1"
