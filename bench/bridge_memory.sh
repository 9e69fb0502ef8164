#!/usr/bin/env bash
# Memory of TUN mode with many flows, in the sandbox: `vxdiag proxy --tun`
# with the bridge, direct routes to a TCP and a UDP echo behind a veth pair.
# Prints the resident set of the client side at rest, with FLOWS open TCP
# connections, with FLOWS UDP flows on top, and once the TCP connections have
# ended; and the kilobytes per flow. Meaningful with the release build.
#
#   bridge_memory.sh VXDIAG [FLOWS]      (re-runs itself inside tests/sandbox/run)
set -euo pipefail

here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
vxdiag=$(readlink -f -- "$1")
flows=${2:-2000}
if [[ ${3-} != --inside ]]; then
  exec "$here/../tests/sandbox/run" -- unshare -pf --mount-proc "$0" "$vxdiag" "$flows" --inside
fi
ulimit -n 65536 2>/dev/null || true
work=$(mktemp -d)
vx=
cleanup() {
  [[ -n $vx ]] && kill -TERM "$vx" 2>/dev/null
  rm -rf -- "$work"
}
trap cleanup EXIT
peers="python3 $here/../tests/e2e/tun_peers.py"

unshare -n sleep 3600 &
phys=$!
sleep 0.2
inphys() { nsenter -t "$phys" -n "$@"; }
ip link add phys0 type veth peer name phys1 netns "$phys"
ip addr add 10.200.0.2/24 dev phys0
ip link set phys0 up
ip route add default via 10.200.0.1
inphys sh -c 'ip link set lo up; ip addr add 10.200.0.1/24 dev phys1; ip link set phys1 up
  ip addr add 203.0.113.10/32 dev lo'
inphys $peers tcpecho 203.0.113.10 7000 &
inphys $peers udpecho 203.0.113.10 7001 &
mkdir -p "$work/data"

"$vxdiag" proxy --data-dir "$work/data" --dns 28.8.8.8:53 --tun >"$work/vx.out" 2>"$work/vx.err" &
vx=$!
for _ in $(seq 300); do grep -q '"tun"\|"ok":false' "$work/vx.out" && break; sleep 0.1; done
grep -q '"tun"' "$work/vx.out" || { cat "$work/vx.out" "$work/vx.err"; exit 1; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$vx/status"; }
sleep 1

r0=$(rss)
exec 3> >($peers hold 203.0.113.10 7000 "$flows" TCP >"$work/tcp.n")
for _ in $(seq 600); do [[ -s $work/tcp.n ]] && break; sleep 0.1; done
sleep 1
r1=$(rss)
exec 4> >($peers hold 203.0.113.10 7001 "$flows" UDP >"$work/udp.n")
for _ in $(seq 600); do [[ -s $work/udp.n ]] && break; sleep 0.1; done
sleep 1
r2=$(rss)
exec 3>&-
sleep 3
r3=$(rss)
tcp=$(cat "$work/tcp.n") udp=$(cat "$work/udp.n")
echo "flows: $tcp of $flows TCP connections answered, $udp of $flows UDP flows answered"
echo "RSS at rest:            ${r0} kB"
echo "RSS with TCP flows:     ${r1} kB  ($(((r1 - r0) * 1000 / flows)) B per TCP flow)"
echo "RSS with UDP flows too: ${r2} kB  ($(((r2 - r1) * 1000 / flows)) B per UDP flow)"
echo "RSS after TCP ended:    ${r3} kB"
exec 4>&-
