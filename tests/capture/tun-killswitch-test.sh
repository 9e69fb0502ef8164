#!/usr/bin/env bash
# The kill switch of TUN mode, in the sandbox: `vxdiag proxy --tun` on a
# dual-stack "physical" namespace that holds the home router's resolver
# (10.200.0.1), a web server reached directly (direct.test, 10.200.0.1:8081)
# and the reference tunnel server on an address of its own (10.200.0.9); the
# page behind the tunnel listens on that namespace's loopback. The tunnel
# server becomes unreachable when its address leaves the link (its packets go
# unanswered, as for a server that is down). What arrives on the physical
# side is captured around each step.
#
#   tun-killswitch-test.sh VXDIAG REFSERVICE
#     (re-runs itself inside tests/sandbox/run and a PID namespace)
set -euo pipefail

here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
# shellcheck source=tun-scenario.sh
. "$here/tun-scenario.sh"
vxdiag=$(readlink -f -- "$1")
refservice=$(readlink -f -- "$2")
[[ ${3-} == --inside ]] || tunEnter 10.200.0.1 10.200.0.9 "$0" "$vxdiag" "$refservice"
tunInside "$4"
web="python3 $here/peers.py"
tunDns=210.200.0.1:53

# The physical side: IPv4 and IPv6 on one link, the router at .1 / ::1, the
# tunnel server at .9.
physUp v6
inphys ip addr add 10.200.0.9/24 dev phys1
tunnelDown() { inphys ip addr del 10.200.0.9/24 dev phys1; }
tunnelUp() { inphys ip addr add 10.200.0.9/24 dev phys1; }
mkdir -p "$work/ref" "$work/data"
cat >"$work/zone" <<'ZONE'
site.proxied.test A 203.0.113.10
direct.test A 10.200.0.1
tunnel.sandbox.test A 10.200.0.9
ZONE
inphys $web http 127.0.0.1 8080 behind &
inphys $web http 10.200.0.1 8081 direct &
tunnelServer 10.200.0.1:53 10.200.0.9 --tunnel-map site.proxied.test:80=127.0.0.1:8080
for _ in $(seq 100); do
  inphys curl -s -m 1 http://127.0.0.1:8080/ >/dev/null &&
    inphys curl -s -m 1 http://10.200.0.1:8081/ >/dev/null &&
    kdig @10.200.0.1 +timeout=1 +retry=0 site.proxied.test >/dev/null 2>&1 && break
  sleep 0.1
done
printf '2*proxied.test\n' >"$work/data/proxyRules.4.txt"

server=(--server "s7|https://10.200.0.9:8443|tunnel.sandbox.test|7" --query '?id=u1&token=tok'
  --ca "$work/ca/ca.pem")
# settings.json with the switch as given, read again by the running proxy.
killSwitch() {
  printf '{"KillSwitch":%s}\n' "$1" >"$work/data/settings.json"
  [[ -z $vx ]] && return
  local n
  n=$(grep -c '"settings":"read"' "$work/vx.out" || true)
  kill -HUP "$vx"
  for _ in $(seq 50); do
    (($(grep -c '"settings":"read"' "$work/vx.out" || true) > n)) && break
    sleep 0.1
  done
  grep '"settings":"read"' "$work/vx.out" | tail -n 1 | grep -q "\"killSwitch\":$1" ||
    fail "the switch was not read as $1"
}
# One datagram to NAME:PORT (IPv4), true when an answer came within a second.
udpAsk() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.sendto(b"hello", (sys.argv[1], int(sys.argv[2])))
try:
    s.recvfrom(100)
except (socket.timeout, ConnectionRefusedError):
    sys.exit(1)
PY
}
opened() { grep -c "\"event\":\"open\".*\"dest\":\"$1\"" "$work/trace.jsonl" 2>/dev/null || true; }
# Failed tunnel openings in the run log (the address does not answer ARP, so
# no packet of them reaches the capture).
openings() { grep -c 'newConn getTlsConn:' "$work/vx.err" || true; }
refusals() { grep -c "kill switch: refused $1" "$work/vx.err" || true; }
# curl's exit status and time for a URL, "RC SECONDS".
try() {
  local rc=0 t
  t=$(curl "$@" -sS -o /dev/null -w '%{time_total}' 2>/dev/null) || rc=$?
  echo "$rc $t"
}
refusedAtOnce() {
  # A reset or an empty reply: refused. 28 (its own time limit) would be a
  # wait for the tunnel.
  case $1 in 52 | 56 | 7) return 0 ;; *) return 1 ;; esac
}

# --- A server selected, its tunnel unreachable, the kill switch on.
killSwitch true
tunnelDown
startTun "${server[@]}"

# The first tunnel-routed stream finds out: one opening, then refused.
r=$(try -4 -m 30 http://site.proxied.test/)
refusedAtOnce "${r% *}" || fail "first stream: curl $r"
step "first stream to a tunnel-routed name: one opening failed, refused (curl exit, seconds: $r)"

startCapture
for family in -4 -6; do
  before=$(refusals site.proxied.test:80)
  r=$(try "$family" -m 5 http://site.proxied.test/)
  refusedAtOnce "${r% *}" || fail "curl $family with the tunnel known down: $r"
  (($(refusals site.proxied.test:80) > before)) || fail "curl $family: no refusal in the run log"
  step "kill switch on, tunnel unreachable: curl $family http://site.proxied.test/ refused at once (curl exit, seconds: $r)"
done
before=$(refusals 'udp site.proxied.test:5353')
udpAsk site.proxied.test 5353 && fail "a UDP answer through a dead tunnel"
(($(refusals 'udp site.proxied.test:5353') > before)) || fail "UDP: no refusal in the run log"
out=$(sent)
[[ -z $out ]] || fail "left on the physical side for the refused name: $out"
step "kill switch on, tunnel unreachable: nothing on the physical side for site.proxied.test (TCP and UDP)"

startCapture
body=$(curl -4 -sS -m 10 http://direct.test:8081/) || fail "direct.test"
[[ $body == direct ]] || fail "direct.test gave '$body'"
out=$(sent)
grep -q '^10\.200\.0\.2 10\.200\.0\.1 6 8081$' <<<"$out" || fail "direct.test not direct: $out"
step "kill switch on, tunnel unreachable: direct.test stays direct"

# --- Off: the rules as before; a tunnel-routed name waits for the tunnel.
killSwitch false
startCapture
before=$(refusals site.proxied.test:80)
tries=$(openings)
r=$(try -4 -m 5 http://site.proxied.test/)
[[ ${r% *} == 28 ]] || fail "switch off: expected a wait for the tunnel, curl $r"
(($(refusals site.proxied.test:80) == before)) || fail "switch off: refused by the kill switch"
(($(openings) > tries)) || fail "switch off: no tunnel opening tried"
out=$(sent)
! grep -q '203\.0\.113\.10' <<<"$out" || fail "switch off: a tunnel-routed name went direct: $out"
step "kill switch off: site.proxied.test waits for the tunnel as before (curl exit, seconds: $r)"

tunnelUp
start=$SECONDS
before=$(opened site.proxied.test:80)
until body=$(curl -4 -sS -m 3 http://site.proxied.test/ 2>/dev/null) && [[ $body == behind ]]; do
  ((SECONDS - start < 20)) || fail "the tunnel did not come back"
  sleep 0.5
done
(($(opened site.proxied.test:80) > before)) || fail "no tunnel stream"
step "tunnel reachable again: site.proxied.test through the tunnel"

# With a session up the switch refuses nothing.
killSwitch true
body=$(curl -6 -sS -m 10 http://site.proxied.test/) || fail "switch on, tunnel up: curl -6"
[[ $body == behind ]] || fail "switch on, tunnel up: '$body'"
step "kill switch on, tunnel reachable: site.proxied.test through the tunnel"
stopTun

# --- No server selected: off, everything goes direct; on, the rules decide
# and a tunnel-routed name is refused.
killSwitch true
startTun
startCapture
r=$(try -4 -m 5 http://site.proxied.test/)
refusedAtOnce "${r% *}" || fail "no server, switch on: curl $r"
udpAsk site.proxied.test 5353 && fail "no server, switch on: UDP answered"
body=$(curl -4 -sS -m 10 http://direct.test:8081/) || fail "no server, switch on: direct.test"
[[ $body == direct ]] || fail "no server, switch on: direct.test gave '$body'"
out=$(sent)
! grep -q '203\.0\.113\.10' <<<"$out" || fail "no server, switch on: left for site.proxied.test: $out"
step "no server, kill switch on: site.proxied.test refused (curl exit, seconds: $r), nothing for it on the physical side; direct.test direct"

killSwitch false
startCapture
r=$(try -4 -m 3 http://site.proxied.test/)
udpAsk site.proxied.test 5353 || true
out=$(sent)
grep -q '^10\.200\.0\.2 203\.0\.113\.10 6 80$' <<<"$out" || fail "no server, switch off: not direct: $out"
grep -q '^10\.200\.0\.2 203\.0\.113\.10 17 5353$' <<<"$out" || fail "no server, switch off: UDP not direct: $out"
step "no server, kill switch off: site.proxied.test direct as before (TCP and UDP seen on the physical side)"
stopTun
echo "PASS"
