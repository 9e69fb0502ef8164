#!/bin/sh
# The TUN interface's DNS server set over D-Bus from the client's own process,
# against a stand-in for systemd-resolved on a private bus.
# Usage: resolved-dns-test.sh TEST_BINARY
set -eu
command -v dbus-daemon >/dev/null || { echo "dbus-daemon is not installed"; exit 77; }
/usr/bin/python3 -c 'import gi' 2>/dev/null || { echo "python3-gi is not installed"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vx-resolved-test.XXXXXX)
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
# A bus where nobody serves the name, for the test's first case.
VX_TEST_BUS="$address" VX_TEST_CALLS="$work/calls" "$1" --gtest_filter='*NobodyServes*'
/usr/bin/python3 "$here/fake_resolved.py" "$address" "$work/calls" "$work/ready" &
fake_pid=$!
i=0
until [ -e "$work/ready" ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "the stand-in did not start"; exit 1; }; sleep 0.1
done
VX_TEST_BUS="$address" VX_TEST_CALLS="$work/calls" "$1" --gtest_filter='-*NobodyServes*'
