#!/usr/bin/env bash
# Memory at scale, in the sandbox: COUNT held TCP connections (each one byte
# echoed, then quiet) through TUN mode's direct route (`vxdiag proxy --tun`,
# the echo behind a veth pair) and as tunnel streams through the SOCKS5 port
# (`vxdiag proxy --mode 2` against the reference tunnel server, TLS kind "7").
# For each path, count and round, a fresh client: its resident set and
# descriptors at rest, with the connections held, and once they have closed;
# the kilobytes and descriptors per held connection, and the resident set
# after the close against the one at rest. Every round printed, then medians.
# The session budget refills every 50 ms here (production: a minute), so that
# thousands of streams open in seconds: sessions then carry about four
# streams each, the most a session carries while new sessions may open.
#
#   scale_memory.sh VXDIAG REFSERVICE [ROUNDS [COUNT...]]   (release builds)
#
# VX_SCALE_KINDS="tun tunnel" picks the paths; VX_SCALE_TUNNEL_TIMES (default
# token-return=50ms) is passed as --tunnel-times, none when empty: then the
# production budget holds at most 15 sessions a minute.
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
vxdiag=$(readlink -f -- "$1") refservice=$(readlink -f -- "$2")
rounds=${3:-2}
shift $(($# < 3 ? $# : 3))
counts=("$@")
((${#counts[@]})) || counts=(1000 10000)
if [[ ${VX_SCALE_INSIDE-} != 1 ]]; then
  exec "$here/../tests/sandbox/run" -- env VX_SCALE_INSIDE=1 VX_SCALE_KINDS="${VX_SCALE_KINDS-tun tunnel}" \
    VX_SCALE_TUNNEL_TIMES="${VX_SCALE_TUNNEL_TIMES-token-return=50ms}" unshare -pf --mount-proc \
    "$0" "$vxdiag" "$refservice" "$rounds" "${counts[@]}"
fi
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pids=()
vx=
cleanup() {
  [[ -n $vx ]] && kill -TERM "$vx" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
peers="python3 $here/../tests/e2e/tun_peers.py"
sysctl -qw net.ipv4.ip_local_port_range="10000 65000" 2>/dev/null || true

# The far side of TUN mode's direct route.
unshare -n sleep 3600 &
phys=$!
pids+=("$phys")
sleep 0.2
inphys() { nsenter -t "$phys" -n "$@"; }
ip link add phys0 type veth peer name phys1 netns "$phys"
ip addr add 10.200.0.2/24 dev phys0
ip link set phys0 up
ip route add default via 10.200.0.1
inphys sh -c 'ip link set lo up; ip addr add 10.200.0.1/24 dev phys1; ip link set phys1 up
  ip addr add 203.0.113.10/32 dev lo'
inphys $peers tcpecho 203.0.113.10 7000 &
pids+=($!)
# The tunnel's destination, and the tunnel server.
$peers tcpecho 127.0.0.1 7100 &
pids+=($!)
"$here/../tests/sandbox/make-ca" "$work/ca" tunnel tunnel.bench.test 127.0.0.1 >/dev/null 2>&1
"$refservice" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" --tunnel-tls 127.0.0.1:6443 \
  --tunnel-account b:t --tunnel-map echo.internal:7100=127.0.0.1:7100 >"$work/ref.out" 2>&1 &
pids+=($!)
waitPort 7100
waitPort 6443

rss() { awk '/VmRSS/ {print $2}' "/proc/$vx/status"; }
fds() { find "/proc/$vx/fd" -mindepth 1 | wc -l; }

startClient() {  # tun|tunnel
  rm -rf "$work/data" && mkdir -p "$work/data"
  if [[ $1 == tun ]]; then
    "$vxdiag" proxy --data-dir "$work/data" --dns 28.8.8.8:53 --tun >"$work/vx.out" 2>"$work/vx.err" &
  else
    "$vxdiag" proxy --data-dir "$work/data" --server "b|https://127.0.0.1:6443|tunnel.bench.test|7" \
      --query '?id=b&token=t' --ca "$work/ca/ca.pem" --mode 2 \
      ${VX_SCALE_TUNNEL_TIMES:+--tunnel-times "$VX_SCALE_TUNNEL_TIMES"} >"$work/vx.out" 2>"$work/vx.err" &
  fi
  vx=$!
  local want='"socks"'
  [[ $1 == tun ]] && want='"tun"'
  for _ in $(seq 300); do grep -q "$want"'\|"ok":false' "$work/vx.out" && break; sleep 0.1; done
  grep -q "$want" "$work/vx.out" || { cat "$work/vx.out" "$work/vx.err" >&2; exit 1; }
  socks=$(sed -n 's/.*"socks":"\([^"]*\)".*/\1/p' "$work/vx.out")
  socks=127.0.0.1:${socks##*:}
}
stopClient() {
  kill -TERM "$vx"
  wait "$vx" 2>/dev/null || true
  vx=
  sleep 0.5
}

measure() {  # KIND COUNT ROUND
  local kind=$1 n=$2 round=$3
  startClient "$kind"
  sleep 1
  local r0 f0 r1 f1 r2 f2 got sessions=0
  r0=$(rss) f0=$(fds)
  rm -f "$work/held.n"
  if [[ $kind == tun ]]; then
    exec 3> >(python3 "$here/hold.py" 203.0.113.10 7000 "$n" >"$work/held.n")
  else
    exec 3> >(python3 "$here/hold.py" - 7100 "$n" "$socks" echo.internal >"$work/held.n")
  fi
  for _ in $(seq 1800); do [[ -s $work/held.n ]] && break; sleep 0.1; done
  sleep 2
  r1=$(rss) f1=$(fds) got=$(cat "$work/held.n")
  got=${got:-0}
  [[ $kind == tunnel ]] && sessions=$(ss -Htn state established '( dport = :6443 )' | wc -l)
  exec 3>&-
  # Until the client has let go of every connection (at most 30 s).
  for _ in $(seq 300); do (($(fds) <= f0 + 2)) && break; sleep 0.1; done
  sleep 2
  r2=$(rss) f2=$(fds)
  echo "$kind $n $round $got $sessions $r0 $r1 $r2 $f0 $f1 $f2" >>"$work/results"
  echo "round $round: $kind, $got of $n held ($sessions sessions): RSS ${r0} -> ${r1} -> ${r2} kB," \
    "fds $f0 -> $f1 -> $f2"
  stopClient
}

for n in "${counts[@]}"; do
  for round in $(seq "$rounds"); do
    for kind in $VX_SCALE_KINDS; do measure "$kind" "$n" "$round"; done
  done
done

python3 - "$work/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    kind, n, rnd, got, sessions, r0, r1, r2, f0, f1, f2 = line.split()
    rows.setdefault((kind, int(n)), []).append(
        dict(got=int(got), sessions=int(sessions), r0=int(r0), r1=int(r1), r2=int(r2),
             f0=int(f0), f1=int(f1), f2=int(f2)))
print("%-7s %6s %6s %9s %10s %10s %12s  %s" % ("path", "count", "held", "KB/conn", "fds/conn",
      "sessions", "after/rest", "KB/conn of each round"))
for (kind, n), rs in sorted(rows.items()):
    per = [(r["r1"] - r["r0"]) / max(r["got"], 1) for r in rs]
    fdper = [(r["f1"] - r["f0"]) / max(r["got"], 1) for r in rs]
    after = [r["r2"] / r["r0"] for r in rs]
    print("%-7s %6d %6d %9.2f %10.2f %10d %12.3f  %s" % (
        kind, n, statistics.median(r["got"] for r in rs), statistics.median(per),
        statistics.median(fdper), statistics.median(r["sessions"] for r in rs),
        statistics.median(after), " ".join("%.2f" % p for p in per)))
PY
