#!/usr/bin/env bash
# TCP throughput through the TUN against the same over loopback, in the
# sandbox: one iperf3 server on 127.0.0.1; the first client talks to it
# directly, the second to 203.0.113.10, which exists only behind the TUN,
# where `vxdiag tun relay` hands the connection to the same server. Prints
# Gbit/s of both, their ratio, and CPU seconds per gigabyte (iperf3 client
# and server, plus the relay for the TUN path).
#
#   tun_iperf3.sh VXDIAG [SECONDS]     (use a release build of vxdiag)
set -euo pipefail

here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
vxdiag=$(readlink -f -- "$1")
seconds=${2:-3}
if [[ ${3-} != --inside ]]; then
  command -v iperf3 >/dev/null || { echo "iperf3 not installed (scripts/setup-deps)" >&2; exit 77; }
  exec "$here/../tests/sandbox/run" -- "$0" "$vxdiag" "$seconds" --inside
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT

tck=$(getconf CLK_TCK)
# CPU seconds (user + system) a process has used so far.
cpuOf() { awk -v t="$tck" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
server=$!
pids+=("$server")
"$vxdiag" tun relay --to 127.0.0.1:5201 >"$work/vx.out" 2>&1 &
relay=$!
pids+=("$relay")
for _ in $(seq 50); do
  grep -q '"ok":true' "$work/vx.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '"ok":true' "$work/vx.out" || { cat "$work/vx.out" >&2; exit 1; }
sleep 0.3

# One run: prints "bits_per_second bytes cpu_seconds".
measure() {
  local target=$1 s0 r0 s1 r1
  s0=$(cpuOf "$server") r0=$(cpuOf "$relay")
  iperf3 -c "$target" -p 5201 -t "$seconds" -J >"$work/run.json"
  s1=$(cpuOf "$server") r1=$(cpuOf "$relay")
  python3 - "$work/run.json" "$seconds" "$s0" "$s1" "$r0" "$r1" "$target" <<'EOF'
import json, sys
run = json.load(open(sys.argv[1]))
secs = float(sys.argv[2])
s0, s1, r0, r1 = map(float, sys.argv[3:7])
recv = run["end"]["sum_received"]
client_cpu = run["end"]["cpu_utilization_percent"]["host_total"] / 100 * secs
relay = (r1 - r0) if sys.argv[7] != "127.0.0.1" else 0.0
print(recv["bits_per_second"], recv["bytes"], client_cpu + (s1 - s0) + relay, relay)
EOF
}

read -r lbps lbytes lcpu _ < <(measure 127.0.0.1)
read -r tbps tbytes tcpu trelay < <(measure 203.0.113.10)

python3 - "$lbps" "$lbytes" "$lcpu" "$tbps" "$tbytes" "$tcpu" "$trelay" <<'EOF'
import sys
lbps, lbytes, lcpu, tbps, tbytes, tcpu, trelay = map(float, sys.argv[1:])
gb = 1e9
print("loopback:   %6.2f Gbit/s  %6.2f CPU s/GB" % (lbps / 1e9, lcpu / (lbytes / gb)))
print("TUN:        %6.2f Gbit/s  %6.2f CPU s/GB (relay alone %.2f)" %
      (tbps / 1e9, tcpu / (tbytes / gb), trelay / (tbytes / gb)))
print("ratio TUN/loopback: %.3f" % (tbps / lbps))
EOF
