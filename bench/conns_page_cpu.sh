#!/usr/bin/env bash
# The connections view's CPU with many live connections: the real client
# headless in the sandbox with the demo service (tests/e2e/service.sh),
# logged in, ROWS connections held through its SOCKS5 port to a local server
# that moves 64 bytes on each about once a second, and the page in headless
# Chromium (bench/conns_page_cpu.py: the client with no page open, then the
# client and the browser with 连接 shown), in rounds, every round printed.
#
#   bench/conns_page_cpu.sh VOXTERA REFSERVICE [ROWS [ROUNDS [SECONDS]]]   (release build; root)
set -euo pipefail
client=$(readlink -f -- "$1")
ref=$(readlink -f -- "$2")
rows=${3:-1000} rounds=${4:-3} seconds=${5:-10}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
((EUID == 0)) || { echo "needs root (network namespaces)"; exit 77; }
command -v chromium >/dev/null || { echo "chromium is not installed"; exit 77; }
/usr/bin/python3 -c 'import websocket' 2>/dev/null || { echo "python3-websocket is not installed"; exit 77; }
# shellcheck source=../tests/e2e/service.sh
. "$root/tests/e2e/service.sh"
work=$(mktemp -d /tmp/vx-conns-cpu.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
service_prepare "$root" "$client" "$work"
echo "{\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\",\"compilers_at_start\":$(pgrep -c cc1plus || true)}"
exec "$root/tests/sandbox/run" "${service_sandbox[@]}" -- unshare -pf --mount-proc bash -c '
  set -uo pipefail
  root=$1 ref=$2 work=$3 rows=$4 rounds=$5 seconds=$6
  . "$root/tests/e2e/service.sh"
  pids=()
  cleanup() { kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; }
  trap cleanup EXIT
  ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  service_start "$ref" "$work" || { echo "$service_error"; exit 1; }
  cd "$work/client"
  ASAN_OPTIONS=detect_leaks=0 env -u DISPLAY -u WAYLAND_DISPLAY ./voxtera >out.txt 2>err.txt &
  client=$!
  pids+=("$client")
  for _ in $(seq 300); do grep -q "^page: " out.txt && break; sleep 0.1; done
  url=$(sed -n "s/^page: //p" out.txt | head -1)
  [[ -n $url ]] || { echo "no page address"; exit 1; }
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$root/tests/e2e/flows_browser.py" "$url" \
    "$work/client/clientdata" load login >/dev/null || { echo "login failed"; exit 1; }
  /usr/bin/python3 "$root/bench/conns_load.py" "$rows" 1080 7300 >"$work/load.out" 2>"$work/load.err" &
  pids+=("$!")
  for _ in $(seq 600); do grep -q "\"open\"" "$work/load.out" && break; sleep 0.1; done
  grep -q "\"open\"" "$work/load.out" || { echo "the connections did not open:"; cat "$work/load.err"; exit 1; }
  cat "$work/load.out"
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$root/bench/conns_page_cpu.py" "$url" "$client" \
    "$rows" "$rounds" "$seconds"
' bash "$root" "$ref" "$work" "$rows" "$rounds" "$seconds"
