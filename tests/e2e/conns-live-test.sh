#!/usr/bin/env bash
# The connections and log views of a running client, live: the demo service in
# the sandbox, the real client headless and logged in, its page in headless
# Chromium (tests/e2e/conns_browser.py says what is checked), paced downloads
# through the SOCKS5 port and through TUN mode, and `vxdiag conns` against the
# same client.
# Usage: conns-live-test.sh VOXTERA REFSERVICE VXDIAG
# VX_CONNS_SHOTS=DIR keeps the two views' screenshots (680 x 490) there.
set -euo pipefail
client=$(readlink -f -- "$1")
ref=$(readlink -f -- "$2")
vxdiag=$(readlink -f -- "$3")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
((EUID == 0)) || { echo "needs root (network namespaces)"; exit 77; }
for tool in chromium curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import websocket' 2>/dev/null || { echo "python3-websocket is not installed"; exit 77; }
# shellcheck source=service.sh
. "$here/service.sh"
work=$(mktemp -d /tmp/vx-conns-live.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
service_prepare "$root" "$client" "$work"
# Two names below far.example, which a rule of the rules file sends through
# the tunnel: a long download at a steady pace behind the tunnel only
# (192.0.2.80:81), and a slow page that is reachable both ways (it logs each
# peer: the tunnel server's address, or the client's own 10.200.0.2 when it
# comes directly).
printf 'files.far.example A 192.0.2.80\nboth.far.example A 203.0.113.81\n' >>"$work/api/zone"
printf '#rules of the connections test\n2*far.example\n' >"$work/client/clientdata/proxyRules.4.txt"
shots=${VX_CONNS_SHOTS:+$(readlink -f -- "$VX_CONNS_SHOTS")}
exec "$root/tests/sandbox/run" "${service_sandbox[@]}" -- unshare -pf --mount-proc bash -c '
  set -uo pipefail
  here=$1 ref=$2 work=$3 vxdiag=$4 shots=$5
  . "$here/service.sh"
  pids=()
  cleanup() { kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; }
  trap cleanup EXIT
  fail() {
    echo "FAIL: $*"
    echo "--- run.log"; grep -v failCount "$work/client/clientdata/run.log" | tail -40
    echo "--- stderr"; tail -20 "$work/client/err.txt"
    exit 1
  }
  service_tunnel_args=(--tunnel-map files.far.example:80=192.0.2.80:81
    --tunnel-map both.far.example:80=203.0.113.81:80)
  service_start "$ref" "$work" || fail "$service_error"
  far=$(service_far)
  nsenter -t "$far" -n ip addr add 203.0.113.81/32 dev lo
  nsenter -t "$far" -n /usr/bin/python3 "$here/domestic_page.py" 203.0.113.81 80 6 "$work/both.log" \
    >/dev/null 2>&1 &
  pids+=("$!")
  nsenter -t "$far" -n /usr/bin/python3 "$here/paced_page.py" 192.0.2.80 81 200000 1000000000 \
    >/dev/null 2>&1 &
  pids+=("$!")

  cd "$work/client"
  ASAN_OPTIONS=detect_leaks=0 env -u DISPLAY -u WAYLAND_DISPLAY ./voxtera >out.txt 2>err.txt &
  client=$!
  pids+=("$client")
  for _ in $(seq 300); do grep -q "^page: " out.txt && break; sleep 0.1; done
  url=$(sed -n "s/^page: //p" out.txt | head -1)
  [[ -n $url ]] || fail "no page address on the client output"
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/flows_browser.py" "$url" "$work/client/clientdata" \
    load login || fail "login"
  for _ in $(seq 100); do ip -o link show | grep -q voxtera && break; sleep 0.1; done
  ip -o link show | grep -q voxtera || fail "TUN mode is not on after the login"
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/conns_browser.py" "$url" "$work" "$vxdiag" "$shots" ||
    fail "see above"
  kill -TERM "$client"
  wait "$client" || fail "the client ended with status $?"
  echo "PASS: the connections and log views, live"
' bash "$here" "$ref" "$work" "$vxdiag" "$shots"
