#!/usr/bin/env bash
# TUN mode end to end with direct routes, in the sandbox: `vxdiag proxy --tun`
# brings the TUN device up with the bridge as its handlers, as the client
# does. A veth pair leads to a second namespace, the "physical" network, which
# holds the web servers, a UDP echo and a DNS responder on 8.8.8.8 — the
# address the TUN interface names as its DNS server. From the client side
# 8.8.8.8 is reached through the TUN only, so a fake address can only come
# from the bridge, while an authoritative answer (flag aa) can only come from
# the responder behind the physical interface. No server is selected, so
# every stream goes direct and every name gets its real addresses (fake
# addresses, with a server, are shown by tun-tunnel-test.sh).
#
#   tun-direct-test.sh VXDIAG REFSERVICE   (re-runs itself inside tests/sandbox/run)
set -euo pipefail

here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
# shellcheck source=../capture/tun-scenario.sh
. "$here/../capture/tun-scenario.sh"
vxdiag=$(readlink -f -- "$1")
refservice=$(readlink -f -- "$2")
tunHosts='203.0.113.10 site.proxied.test www.direct.test
203.0.113.20 free.test
'
[[ ${3-} == --inside ]] || tunEnter 8.8.8.8 "" "$0" "$vxdiag" "$refservice"
tunInside "$4"
peers="python3 $here/tun_peers.py"

# Without a route out there is no local IPv4 source address: TUN mode is
# refused, with the reason, and no interface is left behind.
mkdir -p "$work/bare"
out=$("$vxdiag" proxy --data-dir "$work/bare" --dns 28.8.8.8:53 --tun 2>/dev/null) && fail "TUN came up: $out"
grep -q '"ok":false,"error":"创建tun失败:no local IPv4 address"' <<<"$out" || fail "refusal: $out"
! grep -q voxtera <<<"$(ip link show)" || fail "interface left after the refusal"

# The physical side; the addresses of the web and DNS peers on its loopback.
physUp
inphys sh -c 'for a in 203.0.113.10 203.0.113.20 8.8.8.8; do ip addr add $a/32 dev lo; done'
mkdir -p "$work/ref" "$work/data"
cat >"$work/zone" <<'ZONE'
site.proxied.test A 203.0.113.10
www.direct.test A 203.0.113.10
free.test A 203.0.113.20
ZONE
inphys python3 "$here/../capture/peers.py" http 203.0.113.10 80 physical &
inphys python3 "$here/../capture/peers.py" http 203.0.113.20 80 free &
inphys "$refservice" --data "$work/ref" --zone "$work/zone" --dns-udp 8.8.8.8:53 >/dev/null &
inphys $peers tcpdns 8.8.8.8 8.8.8.8:53 &
inphys $peers udpecho 203.0.113.10 9999 &
inphys $peers okserver 203.0.113.10 8081 &
for _ in $(seq 100); do
  inphys curl -s -m 1 http://203.0.113.20/ >/dev/null &&
    inphys kdig @8.8.8.8 +timeout=1 +retry=0 free.test >/dev/null 2>&1 && break
  sleep 0.1
done

# The client: rules, then TUN mode with the source address probed as at
# start-up (10.200.0.2, the physical interface's).
printf '2*proxied.test\n1*direct.test\n' >"$work/data/proxyRules.4.txt"
startTun
: >"$work/sniff"
inphys $peers sniff phys1 "$work/sniff" &
sleep 0.3

# Answer records, white space squeezed: "name. TTL IN TYPE DATA".
ask() { kdig @8.8.8.8 +timeout=3 +retry=0 +noall +answer "$@" | tr -s ' \t' ' '; }

# Without a server a proxied name gets its real address with TTL 1, whatever
# the letter case (kdig prints names in lower case; the unit tests show the
# reply keeps the asker's); an AAAA question for a name with IPv4 addresses
# only gets an empty answer, never the A record.
a1=$(ask site.proxied.test A) || fail "kdig"
[[ $a1 == 'site.proxied.test. 1 IN A 203.0.113.10' ]] || fail "proxied name: '$a1'"
a2=$(ask SITE.Proxied.TEST A)
[[ ${a2,,} == 'site.proxied.test. 1 in a 203.0.113.10' ]] || fail "again, mixed case: '$a2'"
a3=$(ask site.proxied.test AAAA)
[[ -z $a3 ]] || fail "AAAA question: '$a3'"
# A direct name, and a name without a rule whose address is foreign.
d=$(ask www.direct.test A)
[[ $d == 'www.direct.test. 1 IN A 203.0.113.10' ]] || fail "direct name: '$d'"
f=$(ask free.test A)
[[ $f == 'free.test. 1 IN A 203.0.113.20' ]] || fail "foreign name: '$f'"

# MX is not answered locally: the responder behind the physical side answers
# (authoritative, which the bridge never is).
mx=$(kdig @8.8.8.8 +timeout=3 +retry=0 MX site.proxied.test) || fail "kdig MX"
grep -q 'status: NOERROR' <<<"$mx" && grep -q 'Flags: qr aa' <<<"$mx" || fail "MX not forwarded: $mx"
# DNS over TCP is routed like any TCP connection, to the real responder.
t=$(ask +tcp site.proxied.test A) || fail "kdig +tcp"
[[ $t == *' A 203.0.113.10' ]] || fail "DNS over TCP answered locally: '$t'"

# TCP to the names goes direct.
body=$(curl -sS -m 10 http://site.proxied.test/) || fail "curl to site.proxied.test"
[[ $body == physical ]] || fail "site.proxied.test gave '$body'"
body=$(curl -sS -m 10 http://free.test/) || fail "curl to free.test"
[[ $body == free ]] || fail "free.test gave '$body'"
# A fake address never handed out is closed.
for a in 198.18.0.0 198.18.0.1 198.18.0.77; do
  ! curl -sS -m 5 http://$a/ >/dev/null 2>&1 || fail "unassigned fake address $a answered"
done

# UDP to a proxied name's port goes direct while no server is selected; the
# largest datagram passes intact.
for dst in 203.0.113.10; do
  for size in 5 1400 65507; do
    r=$($peers udpbig "$dst" 9999 "$size") || fail "UDP $size bytes to $dst"
    [[ $r == same ]] || fail "UDP $size bytes to $dst: $r"
  done
done

# Many short connections through TUN → bridge → direct route: all succeed,
# and the client's descriptors come back to where they were after a first
# round.
fds() { ls "/proc/$vx/fd" | wc -l; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$vx/status"; }
# A first round fills what the relay keeps for reuse (a few empty pipes).
n=$($peers short 203.0.113.10 8081 500)
[[ $n == 500 ]] || fail "short connections (first round): $n of 500"
sleep 1
fd0=$(fds)
rss0=$(rss)
n=$($peers short 203.0.113.10 8081 10000)
[[ $n == 10000 ]] || fail "short connections: $n of 10000"
sleep 3
fd1=$(fds)
rss1=$(rss)
echo "descriptors $fd0 -> $fd1, RSS ${rss0} kB -> ${rss1} kB after 10000 connections"
((fd1 <= fd0 + 8)) || fail "descriptors grew from $fd0 to $fd1"

# Nothing left through the physical side but from the local source address.
sleep 0.5
others=$(sort -u "$work/sniff" | grep -vx '10.200.0.2' | grep -v '^fe80:' || true)
[[ -s $work/sniff ]] || fail "the capture saw nothing"
[[ -z $others ]] || fail "packets from other sources on the physical side: $others"

# Stop removes the device, its routes and rules; the sanitizers find no leak.
stopTun
[[ -z $(ip route show table all dev "$ifname" 2>/dev/null) ]] || fail "routes left"
echo "PASS"
