#!/usr/bin/env bash
# TUN mode end to end, in the sandbox: `vxdiag tun relay` brings the device and
# the stack up and relays every flow to local servers. 203.0.113.10 and
# 198.51.100.7 exist nowhere on this side, so an answer can only have come
# through the TUN. A veth pair to a second namespace plays the physical
# network, where 203.0.113.10 does exist and answers differently: a socket
# bound to the local source address must reach that one.
#
#   tun-relay-test.sh VXDIAG        (re-runs itself inside tests/sandbox/run)
set -euo pipefail

here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
vxdiag=$(readlink -f -- "$1")
if [[ ${2-} != --inside ]]; then
  exec "$here/../sandbox/run" -- unshare -pf --mount-proc "$0" "$vxdiag" --inside
fi
[[ -n ${VX_SANDBOX_HOST_NETNS-} && $(readlink /proc/self/ns/net) != "$VX_SANDBOX_HOST_NETNS" ]] || {
  echo "not in the sandbox" >&2
  exit 1
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- vxdiag output:" >&2
  cat "$work/vx.out" "$work/vx.err" >&2 2>/dev/null || true
  exit 1
}
peers=$here/peers.py

# The physical side.
unshare -n sleep 600 &
phys=$!
pids+=("$phys")
sleep 0.2
ip link add phys0 type veth peer name phys1 netns "$phys"
ip addr add 10.200.0.2/24 dev phys0
ip link set phys0 up
ip route add default via 10.200.0.1
nsenter -t "$phys" -n sh -c '
  ip link set lo up
  ip addr add 10.200.0.1/24 dev phys1
  ip link set phys1 up
  ip addr add 203.0.113.10/32 dev lo'
nsenter -t "$phys" -n python3 "$peers" http 203.0.113.10 80 physical &
pids+=("$!")

# The local servers every flow is relayed to.
python3 "$peers" http 127.0.0.1 8080 through-tun &
pids+=("$!")
python3 "$peers" udpecho 127.0.0.1 8080 &
pids+=("$!")
for _ in $(seq 50); do
  curl -s -m 1 http://127.0.0.1:8080/ >/dev/null &&
    nsenter -t "$phys" -n curl -s -m 1 http://203.0.113.10/ >/dev/null && break
  sleep 0.1
done

"$vxdiag" tun relay --to 127.0.0.1:8080 --local4 10.200.0.2 >"$work/vx.out" 2>"$work/vx.err" &
vx=$!
pids+=("$vx")
for _ in $(seq 50); do
  grep -q '"ok":true' "$work/vx.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '"ok":true' "$work/vx.out" || fail "vxdiag did not come up"
grep -q config_error "$work/vx.out" && fail "configuration failed"
ifname=$(sed -n 's/.*"interface":"\([^"]*\)".*/\1/p' "$work/vx.out")
[[ $ifname == voxtera-20.0.88 ]] || fail "interface name $ifname"
# TUN mode's defaults: the largest MTU, TCP terminated by the kernel.
grep -q '"kernel_tcp":true' "$work/vx.out" || fail "not on the kernel TCP path"
grep -q '"mtu":65535' "$work/vx.out" || fail "MTU not 65535"

# TCP to an address that exists nowhere here, through the TUN.
body=$(curl -sS -m 10 http://203.0.113.10/) || fail "curl through the TUN"
[[ $body == through-tun ]] || fail "curl through the TUN got '$body'"
grep -qx '{"tcp":"203.0.113.10:80"}' "$work/vx.out" || fail "original TCP destination not seen"

# A UDP exchange with an arbitrary address and port; the answer comes back
# from that address.
answer=$(python3 "$peers" udpask 198.51.100.7 9999 ping) || fail "UDP through the TUN"
[[ $answer == "echo:ping 198.51.100.7:9999" ]] || fail "UDP answer '$answer'"
grep -qx '{"udp":"198.51.100.7:9999"}' "$work/vx.out" || fail "original UDP destination not seen"

# Bound to the local source address: the physical interface, not the TUN.
body=$(curl -sS -m 10 --interface 10.200.0.2 http://203.0.113.10/) || fail "curl bound to 10.200.0.2"
[[ $body == physical ]] || fail "bound socket went through the TUN: '$body'"

# Stop removes the device, its route and the rules.
kill -TERM "$vx"
wait "$vx" || fail "vxdiag exited with $?"
! ip link show dev "$ifname" >/dev/null 2>&1 || fail "interface still there"
! grep -q 'lookup 30324\|suppress_prefixlength\|from 10.200.0.2' <<<"$(ip rule)" || fail "rules left: $(ip rule)"
[[ -z $(ip route show table 30324) ]] || fail "routes left in table 30324"
echo "PASS"
