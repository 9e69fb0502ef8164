#!/bin/sh
# Headless Chromium drives the page of a headless client in the sandbox.
# Usage: page-browser-test.sh VOXTERA SANDBOX_RUN
set -eu
client=$1
run=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v chromium >/dev/null || { echo "chromium is not installed"; exit 77; }
/usr/bin/python3 -c 'import websocket' 2>/dev/null || { echo "python3-websocket is not installed"; exit 77; }
work=$(mktemp -d /tmp/vx-page-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$client" "$work/voxtera"
# The public resolver's address is local inside, so the client finds a
# source address; everything else it reaches for stays unreachable.
exec "$run" --local 8.8.8.8/32 -- unshare -pf --mount-proc sh -c '
  cd "$1"
  ASAN_OPTIONS=detect_leaks=0 ./voxtera >out.txt 2>err.txt &
  client=$!
  i=0
  until grep -q "^page: " out.txt; do
    i=$((i+1)); [ $i -lt 300 ] || { echo "no page line"; cat out.txt err.txt; exit 1; }
    sleep 0.1
  done
  url=$(sed -n "s/^page: //p" out.txt)
  status=0
  VX_CLIENT_PID=$client /usr/bin/python3 "$2/page_browser.py" "$url" clientdata/run.log || status=1
  kill -TERM $client
  wait $client || { echo "client exit status $?"; status=1; }
  ls clientdata | grep -E "^[0-9]{8}_[0-9]{6}\.log$" && { echo "crash log left"; status=1; }
  [ $status -eq 0 ] || { echo "--- run.log"; grep -v "failCount" clientdata/run.log | head -60; echo "--- stdout"; cat out.txt; }
  exit $status
' sh "$work" "$here"
