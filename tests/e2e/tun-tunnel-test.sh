#!/usr/bin/env bash
# TUN mode end to end through the tunnel, in the sandbox. `vxdiag proxy --tun`
# brings the TUN device up with the bridge as its handlers, as the client
# does. A veth pair leads to a second namespace, the "physical" network, which
# holds the reference tunnel server, a DNS responder on 8.8.8.8 (the address
# the TUN interface names as its DNS server, reached from the client side only
# through the TUN) and direct web and UDP peers; the pages and echo behind the
# tunnel listen on that namespace's loopback, so only the tunnel reaches them.
# There is no hosts-file entry for any name: applications resolve through the
# system's resolver, whose questions enter the TUN like everybody's.
#
#   tun-tunnel-test.sh VXDIAG REFSERVICE [SHORT_COUNT]
#     (re-runs itself inside tests/sandbox/run and a PID namespace)
set -euo pipefail

here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
# shellcheck source=../capture/tun-scenario.sh
. "$here/../capture/tun-scenario.sh"
vxdiag=$(readlink -f -- "$1")
refservice=$(readlink -f -- "$2")
count=${3:-10000}
[[ ${4-} == --inside ]] || tunEnter 8.8.8.8 10.200.0.1 "$0" "$vxdiag" "$refservice" "$count"
tunInside "$5"
peers="python3 $here/tun_peers.py"
web="python3 $here/../capture/peers.py"

# The physical side; the addresses of the web and DNS peers on its loopback.
physUp
inphys sh -c 'for a in 203.0.113.10 203.0.113.20 8.8.8.8; do ip addr add $a/32 dev lo; done'
mkdir -p "$work/ref" "$work/data"
cat >"$work/zone" <<'ZONE'
site.proxied.test A 203.0.113.10
other.proxied.test A 203.0.113.10
ok.proxied.test A 203.0.113.10
free.test A 203.0.113.20
tunnel.sandbox.test A 10.200.0.1
ZONE
# Reached directly: the proxied names' real address serves a page that says
# so, and has no UDP echo; a foreign host with one.
inphys $web http 203.0.113.10 80 physical &
inphys $web http 203.0.113.20 80 free &
inphys $peers udpecho 203.0.113.20 9999 &
inphys $peers tcpdns 8.8.8.8 8.8.8.8:53 &
# Behind the tunnel, on the physical side's loopback.
inphys $web http 127.0.0.1 8080 behind &
inphys $web http 127.0.0.1 8082 other &
inphys $peers okserver 127.0.0.1 8081 &
inphys $peers udpecho 127.0.0.1 9999 &
# Paced downloads behind the tunnel (/bytes/N and /stream/N with ?rate=).
inphys python3 "$here/../tunnel/web.py" "$work/webports" 2>/dev/null &
for _ in $(seq 100); do [[ -s $work/webports ]] && break; sleep 0.05; done
read -r webport _ <"$work/webports"
tunnelServer 8.8.8.8:53 10.200.0.1 \
  --tunnel-map site.proxied.test:80=127.0.0.1:8080 \
  --tunnel-map other.proxied.test:80=127.0.0.1:8082 \
  --tunnel-map ok.proxied.test:8081=127.0.0.1:8081 \
  --tunnel-map site.proxied.test:9999=127.0.0.1:9999 \
  --tunnel-map slow.proxied.test:80="127.0.0.1:$webport"
for _ in $(seq 100); do
  inphys curl -s -m 1 http://203.0.113.20/ >/dev/null &&
    inphys curl -s -m 1 http://127.0.0.1:8080/ >/dev/null &&
    inphys kdig @8.8.8.8 +timeout=1 +retry=0 free.test >/dev/null 2>&1 && break
  sleep 0.1
done
printf '2*proxied.test\n' >"$work/data/proxyRules.4.txt"

# Starts the client side's TUN mode with the extra options given; sets $ifname.
# Everything the client side sends through the physical interface, captured
# where it arrives (the physical side's end of the link); checked by sent().
startCapture() {
  rm -f "$work/sniff"
  nsenter -t "$phys" -n $peers sniff phys1 "$work/sniff" pairs &
  cap=$!
  for _ in $(seq 100); do [[ -e $work/sniff ]] && break; sleep 0.05; done
  [[ -e $work/sniff ]] || fail "the capture did not start"
}
# The source and destination of every IP packet the client side sent.
sent() {
  sleep 0.3  # what is still on its way
  kill -TERM "$cap"
  wait "$cap" || true
  cap=
  sort -u "$work/sniff"
}
# Packets from any source but the local one (IPv6 link-local and address
# probes aside).
foreign() { grep -v -e '^10\.200\.0\.2 ' -e '^fe80:' -e '^:: '; }
# Answer records, white space squeezed: "name. TTL IN TYPE DATA".
ask() { kdig @8.8.8.8 +timeout=3 +retry=0 +noall +answer "$@" | tr -s ' \t' ' '; }

# --- No server selected: everything goes direct, and the system's resolver,
# whose questions enter the TUN, gets real addresses.
startCapture
startTun
a=$(ask site.proxied.test A) || fail "kdig without a server"
[[ $a == 'site.proxied.test. 1 IN A 203.0.113.10' ]] || fail "no server, proxied name: '$a'"
body=$(curl -sS -m 10 http://site.proxied.test/) || fail "curl without a server"
[[ $body == physical ]] || fail "no server: '$body'"
stopTun
out=$(sent)
[[ -n $out ]] || fail "the capture saw nothing"
[[ -z $(foreign <<<"$out") ]] || fail "other sources: $out"
! grep -q ' 198\.1[89]\.' <<<"$out" || fail "a fake address left the machine: $out"
step "no server: real addresses through the system resolver, direct page"

# --- A server selected: proxied names go through the tunnel.
startCapture
startTun --server "s7|https://10.200.0.1:8443|tunnel.sandbox.test|7" --query '?id=u1&token=tok' \
  --ca "$work/ca/ca.pem"
opened() { grep -c "\"event\":\"open\".*\"dest\":\"$1\"" "$work/trace.jsonl" || true; }

# A proxied name gets a fake address with TTL 0, the same one again.
a1=$(ask site.proxied.test A) || fail "kdig"
[[ $a1 == 'site.proxied.test. 0 IN A 198.18.0.0' ]] || fail "fake A: '$a1'"
a2=$(ask site.proxied.test A)
[[ $a2 == "$a1" ]] || fail "asked again: '$a2'"
step "fake A with TTL 0, the same again"

# curl resolves through the system resolver and gets the page that only the
# tunnel reaches.
body=$(curl -sS -m 20 http://site.proxied.test/) || fail "curl through the tunnel"
[[ $body == behind ]] || fail "proxied name gave '$body'"
(($(opened site.proxied.test:80) >= 1)) || fail "no tunnel stream for site.proxied.test:80"
step "curl http://site.proxied.test/ through the tunnel"

# MX is not answered locally: the responder answers (authoritative, which the
# bridge never is).
mx=$(kdig @8.8.8.8 +timeout=3 +retry=0 MX site.proxied.test) || fail "kdig MX"
grep -q 'status: NOERROR' <<<"$mx" && grep -q 'Flags: qr aa' <<<"$mx" || fail "MX not forwarded: $mx"
step "MX forwarded to the responder"

# DNS over TCP is routed like any TCP connection, to the real responder.
t=$(ask +tcp site.proxied.test A) || fail "kdig +tcp"
[[ $t == *' A 203.0.113.10' ]] || fail "DNS over TCP answered locally: '$t'"
step "DNS over TCP routed as TCP"

# UDP to a proxied name's port comes back through the tunnel (its real
# address has no echo), the largest datagram intact; direct UDP too.
for size in 5 1400 65507; do
  r=$($peers udpbig 198.18.0.0 9999 "$size") || fail "UDP $size bytes through the tunnel"
  [[ $r == same ]] || fail "UDP $size bytes through the tunnel: $r"
  r=$($peers udpbig 203.0.113.20 9999 "$size") || fail "UDP $size bytes direct"
  [[ $r == same ]] || fail "UDP $size bytes direct: $r"
done
(($(opened site.proxied.test:9999) >= 1)) || fail "no tunnel stream for site.proxied.test:9999"
step "UDP through the tunnel and direct, up to 65507 bytes"

# 198.18.0.1 is also where the kernel path listens: a flow to it is still
# routed by the name it was handed out for.
b=$(ask other.proxied.test A)
[[ $b == 'other.proxied.test. 0 IN A 198.18.0.1' ]] || fail "second name: '$b'"
body=$(curl -sS -m 20 http://198.18.0.1/) || fail "curl to 198.18.0.1"
[[ $body == other ]] || fail "198.18.0.1 gave '$body'"
step "198.18.0.1 routed by its name"

# A foreign name without a rule gets a fake address too and still goes
# direct, as its server answers at once.
f=$(ask free.test A)
[[ $f == 'free.test. 0 IN A 198.18.0.2' ]] || fail "foreign name: '$f'"
body=$(curl -sS -m 20 http://free.test/) || fail "curl to free.test"
[[ $body == free ]] || fail "free.test gave '$body'"
(($(opened free.test:80) == 0)) || fail "free.test went through the tunnel"
step "a foreign name without a rule: fake address, direct route"

# Many short connections through TUN -> bridge -> tunnel: all succeed, and
# the client's descriptors come back to where they were.
ok=$(ask ok.proxied.test A | awk '{print $5}')
[[ $ok == 198.18.* ]] || fail "fake address for ok.proxied.test: '$ok'"
fds() { ls "/proc/$vx/fd" | wc -l; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$vx/status"; }
# Bytes on the client's heap: SIGUSR1 makes vxdiag print {"heap":N}.
heap() {
  local n
  n=$(grep -c '"heap"' "$work/vx.out" || true)
  kill -USR1 "$vx"
  for _ in $(seq 100); do
    (($(grep -c '"heap"' "$work/vx.out" || true) > n)) && break
    sleep 0.05
  done
  grep '"heap"' "$work/vx.out" | tail -n 1 | sed 's/.*"heap":\([0-9]*\).*/\1/'
}
$peers short "$ok" 8081 200 >/dev/null # warm up: sessions, pools
sleep 1
# Three rounds: the first two fill the pools and caches (their growth slows
# from round to round), the third must not grow the heap by 100 bytes a
# connection. The RSS is shown only: the allocator keeps freed pages, and the
# sanitizers' quarantine holds freed blocks in the dev build.
fd0=$(fds) rss0=$(rss) start=$SECONDS
n=$($peers short "$ok" 8081 "$count")
took=$((SECONDS - start))
[[ $n == "$count" ]] || fail "short connections: $n of $count"
for round in 2 3; do
  sleep 3
  fdn[round - 1]=$(fds) heaps[round - 1]=$(heap)
  n=$($peers short "$ok" 8081 "$count")
  [[ $n == "$count" ]] || fail "short connections, round $round: $n of $count"
done
sleep 3
fdn[3]=$(fds) heaps[3]=$(heap) rss3=$(rss)
echo "$count connections through the tunnel in ${took}s; descriptors $fd0 -> ${fdn[*]}," \
  "RSS ${rss0} kB -> ${rss3} kB, heap ${heaps[*]} bytes"
[[ -n ${heaps[2]} && -n ${heaps[3]} ]] || fail "no heap figure from vxdiag"
for f in "${fdn[@]}"; do ((f <= fd0 + 8)) || fail "descriptors grew from $fd0: ${fdn[*]}"; done
((heaps[3] <= heaps[2] + count * 100)) ||
  fail "the heap grew by $((heaps[3] - heaps[2])) bytes in the third round"
step "$count short connections through the tunnel"

# Nothing left through the physical side but from the local source address,
# and no fake address went out.
stopTun
out=$(sent)
[[ -n $out ]] || fail "the capture saw nothing"
others=$(foreign <<<"$out" || true)
[[ -z $others ]] || fail "packets from other sources on the physical side: $others"
! grep -q ' 198\.1[89]\.' <<<"$out" || fail "a fake address left the machine: $out"
step "only the local source address on the physical side"
[[ -z $(ip route show table all dev "$ifname" 2>/dev/null) ]] || fail "routes left"

# --- The server by name, in the global mode: applications get a fake
# address for every name, the server's too, but the client's own lookup of
# its server does not go through the TUN and gets the real one.
startTun --mode 2 --server "s7n|https://tunnel.sandbox.test:8443|tunnel.sandbox.test|7" \
  --query '?id=u1&token=tok' --ca "$work/ca/ca.pem"
t=$(ask tunnel.sandbox.test A)
[[ $t == 'tunnel.sandbox.test. 0 IN A 198.18.'* ]] || fail "global mode, the server's name: '$t'"
before=$(opened site.proxied.test:80)
body=$(curl -sS -m 20 http://site.proxied.test/) || fail "curl through the server reached by name"
[[ $body == behind ]] || fail "server by name: '$body'"
(($(opened site.proxied.test:80) > before)) || fail "no tunnel stream through the server by name"
step "the server by name in the global mode: reached at its real address"

# The tunnel server dies under two paced downloads, one with a length and one
# delimited by the connection's end: each application sees its connection
# fail (a reset), and neither takes what it got for the whole file.
for path in bytes stream; do
  ( rc=0
    curl -sS -m 60 -o /dev/null "http://slow.proxied.test/$path/20000000?rate=200000" 2>"$work/$path.err" || rc=$?
    echo "$rc" >"$work/$path.rc" ) &
done
sleep 2
kill -9 "$tunnelPid"
for _ in $(seq 100); do [[ -s $work/bytes.rc && -s $work/stream.rc ]] && break; sleep 0.1; done
for path in bytes stream; do
  rc=$(cat "$work/$path.rc" 2>/dev/null || true)
  [[ -n $rc && $rc != 0 && $rc != 28 ]] ||
    fail "/$path download when the server died: exit '${rc:-still running}' ($(cat "$work/$path.err"))"
done
stopTun
step "downloads through TUN mode fail when the tunnel server dies"
echo "PASS"
