#!/usr/bin/env bash
# TUN mode on a dual-stack network, in the sandbox: `vxdiag proxy --tun` with
# a selected server, a veth pair to a "physical" namespace that holds the
# home router's resolver (10.200.0.1, on-link, the system's name server) and
# the reference tunnel server; the page behind the tunnel listens on that
# namespace's loopback. What arrives on the physical side is captured for the
# whole run: only the client's own connection to the tunnel may be there.
#
#   tun-net-test.sh VXDIAG REFSERVICE
#     (re-runs itself inside tests/sandbox/run and a PID namespace)
set -euo pipefail

here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
# shellcheck source=tun-scenario.sh
. "$here/tun-scenario.sh"
vxdiag=$(readlink -f -- "$1")
refservice=$(readlink -f -- "$2")
[[ ${3-} == --inside ]] || tunEnter 10.200.0.1 10.200.0.1 "$0" "$vxdiag" "$refservice"
tunInside "$4"
web="python3 $here/peers.py"

# The physical side: IPv4 and IPv6 on one link, the router at .1 / ::1.
physUp v6
mkdir -p "$work/ref" "$work/data"
cat >"$work/zone" <<'ZONE'
site.proxied.test A 203.0.113.10
tunnel.sandbox.test A 10.200.0.1
ZONE
inphys $web http 127.0.0.1 8080 behind &
tunnelServer 10.200.0.1:53 10.200.0.1 --tunnel-map site.proxied.test:80=127.0.0.1:8080
for _ in $(seq 100); do
  inphys curl -s -m 1 http://127.0.0.1:8080/ >/dev/null &&
    kdig @10.200.0.1 +timeout=1 +retry=0 site.proxied.test >/dev/null 2>&1 && break
  sleep 0.1
done
printf '2*proxied.test\n' >"$work/data/proxyRules.4.txt"

server=(--server "s7|https://10.200.0.1:8443|tunnel.sandbox.test|7" --query '?id=u1&token=tok'
  --ca "$work/ca/ca.pem")
opened() { grep -c "\"event\":\"open\".*\"dest\":\"$1\"" "$work/trace.jsonl" || true; }
ask() { kdig "$@" +timeout=3 +retry=0 +noall +answer | tr -s ' \t' ' '; }

startCapture
startTun "${server[@]}"

# The on-link resolver, asked by address, is answered by the fake-address DNS.
a=$(ask @10.200.0.1 site.proxied.test A) || fail "kdig A"
[[ $a == 'site.proxied.test. 0 IN A 198.18.0.0' ]] || fail "on-link resolver, A: '$a'"
a=$(ask @10.200.0.1 site.proxied.test AAAA) || fail "kdig AAAA"
[[ $a == 'site.proxied.test. 0 IN AAAA fd76:7874:7475:f::' ]] || fail "on-link resolver, AAAA: '$a'"
a=$(ask @2001:db8:200::1 site.proxied.test AAAA) || fail "kdig AAAA over IPv6"
[[ $a == 'site.proxied.test. 0 IN AAAA fd76:7874:7475:f::' ]] || fail "IPv6 resolver: '$a'"
step "queries to the on-link resolver answered by the fake-address DNS"

# curl by name through the system's resolver, each family on its own.
for family in -4 -6; do
  before=$(opened site.proxied.test:80)
  body=$(curl "$family" -sS -m 20 http://site.proxied.test/) || fail "curl $family"
  [[ $body == behind ]] || fail "curl $family gave '$body'"
  (($(opened site.proxied.test:80) > before)) || fail "curl $family: no tunnel stream"
done
step "curl -4 and curl -6 by name through the tunnel"

out=$(sent)
[[ -n $out ]] || fail "the capture saw nothing"
# Only the client's own connection to the tunnel server: no DNS, no IPv6
# packet of an application, no direct connection elsewhere.
others=$(grep -v -e '^10\.200\.0\.2 10\.200\.0\.1 6 8443$' <<<"$out" || true)
[[ -z $others ]] || fail "leaked on the physical side: $others"
step "only the client's tunnel connection on the physical side"

# --- Network changes with TUN mode on: within 5 s of each, curl by name
# works again (both families), without a restart.
worksAgain() {
  local what=$1 start=$SECONDS family body
  for family in -4 -6; do
    until body=$(curl "$family" -sS -m 2 http://site.proxied.test/ 2>/dev/null) && [[ $body == behind ]]; do
      ((SECONDS - start < 5)) || fail "$what: curl $family did not work again within 5 s"
      sleep 0.2
    done
  done
  step "$what: curl -4 and -6 work again after $((SECONDS - start)) s"
}
settledCount() { grep -c '"net":"settled"' "$work/vx.out" || true; }
waitSettled() {
  local n=$1
  for _ in $(seq 50); do (($(settledCount) > n)) && return; sleep 0.1; done
  fail "no settled network change after: $2"
}
# The physical link's addresses and routes as DHCP and router advertisements
# would give them back.
configure() {
  local v4=$1 v6=$2 gw4=$3 gw6=$4
  ip addr replace "$v4/24" dev phys0
  ip -6 addr replace "$v6/64" dev phys0 nodad
  ip route replace default via "$gw4"
  ip -6 route replace default via "$gw6"
}

n=$(settledCount)
ip link set phys0 down
sleep 3
ip link set phys0 up
configure 10.200.0.2 2001:db8:200::2 10.200.0.1 2001:db8:200::1
waitSettled "$n" "link down and up"
worksAgain "physical link down for 3 s and up"

n=$(settledCount)
ip addr del 10.200.0.2/24 dev phys0
ip -6 addr del 2001:db8:200::2/64 dev phys0
configure 10.200.0.3 2001:db8:200::3 10.200.0.1 2001:db8:200::1
waitSettled "$n" "address change"
worksAgain "addresses changed to 10.200.0.3 and 2001:db8:200::3"
grep -q '"net":"settled","closed":[1-9]' "$work/vx.out" || fail "no session from the old source ended"
rules=$(ip rule)
grep -q 'from 10.200.0.3 lookup main' <<<"$rules" || fail "rules not for the new source: $rules"
! grep -q '10.200.0.2' <<<"$rules" || fail "rules of the old source left: $rules"

n=$(settledCount)
inphys ip addr add 10.200.0.254/24 dev phys1
inphys ip -6 addr add 2001:db8:200::254/64 dev phys1 nodad
ip route replace default via 10.200.0.254
ip -6 route replace default via 2001:db8:200::254
waitSettled "$n" "gateway change"
worksAgain "default routes moved to new gateways"

for change in 'link phys0 down' 'link phys0 up' 'address 10.200.0.3/24 added on phys0' \
  'address 2001:db8:200::3/64 added on phys0' 'IPv4 default route via 10.200.0.254' \
  'IPv6 default route via 2001:db8:200::254'; do
  grep -q "network change:.*$change" "$work/vx.err" || fail "the run log does not name '$change'"
done
step "the run log names each change"

# A resume ends the sessions; new streams open new ones.
sessionsSeen() { grep -c '"event":"session"' "$work/trace.jsonl" || true; }
seen=$(sessionsSeen)
n=$(settledCount)
kill -USR2 "$vx"
waitSettled "$n" "resume"
grep '"net":"settled"' "$work/vx.out" | tail -n 1 | grep -q '"closed":[1-9]' ||
  fail "the resume ended no session: $(tail -n 3 "$work/vx.out")"
worksAgain "resume"
(($(sessionsSeen) > seen)) || fail "no new session after the resume"

stopTun
echo "PASS"
