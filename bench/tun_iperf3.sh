#!/usr/bin/env bash
# TCP throughput through the TUN against the same over loopback, in the
# sandbox, in both directions: one iperf3 server on 127.0.0.1; the loopback
# client talks to it directly, the TUN clients to 203.0.113.10, which exists
# only behind the TUN, where `vxdiag tun relay` hands each connection to the
# same server. The relay runs twice: with TCP terminated by the kernel (the
# default) and with the user-space stack (--lwip). Prints Gbit/s, the ratio
# to loopback and CPU seconds per gigabyte (iperf3 client and server, plus
# the relay for the TUN paths) for upload (client sends) and download (-R).
#
# Runs in rounds (each: loopback, then the two relays, both directions), so a
# drift in the machine's load touches all alike; prints every round's ratio
# and the medians.
#
#   tun_iperf3.sh VXDIAG [SECONDS [ROUNDS]]     (use a release build of vxdiag)
set -euo pipefail

here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
vxdiag=$(readlink -f -- "$1")
seconds=${2:-3}
rounds=${3:-3}
if [[ ${4-} != --inside ]]; then
  command -v iperf3 >/dev/null || { echo "iperf3 not installed (scripts/setup-deps)" >&2; exit 77; }
  exec "$here/../tests/sandbox/run" -- unshare -pf --mount-proc "$0" "$vxdiag" "$seconds" "$rounds" --inside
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
sleep 0.3

relay=
startRelay() {
  "$vxdiag" tun relay --to 127.0.0.1:5201 "$@" >"$work/vx.out" 2>&1 &
  relay=$!
  pids+=("$relay")
  for _ in $(seq 50); do
    grep -q '"ok":true' "$work/vx.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '"ok":true' "$work/vx.out" || { cat "$work/vx.out" >&2; exit 1; }
  sleep 0.3
}
stopRelay() {
  kill -TERM "$relay"
  wait "$relay" || true
}

# One run: prints "name Gbit/s CPU-s/GB relay-CPU-s/GB".
measure() {
  local name=$1 target=$2 reverse=$3 s0 r0=0 s1 r1=0
  s0=$(cpuOf "$server")
  [[ $target != 127.0.0.1 ]] && r0=$(cpuOf "$relay")
  iperf3 -c "$target" -p 5201 -t "$seconds" $reverse -J >"$work/run.json"
  s1=$(cpuOf "$server")
  [[ $target != 127.0.0.1 ]] && r1=$(cpuOf "$relay")
  python3 - "$work/run.json" "$seconds" "$s0" "$s1" "$r0" "$r1" "$name" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
secs = float(sys.argv[2])
s0, s1, r0, r1 = map(float, sys.argv[3:7])
recv = run["end"]["sum_received"]
client_cpu = run["end"]["cpu_utilization_percent"]["host_total"] / 100 * secs
relay = r1 - r0
gb = recv["bytes"] / 1e9
print(sys.argv[7], recv["bits_per_second"] / 1e9, (client_cpu + s1 - s0 + relay) / gb, relay / gb)
PY
}

results=$work/results
for round in $(seq "$rounds"); do
  for dir in upload download; do
    rev=; [[ $dir == download ]] && rev=-R
    echo "$round $(measure "loopback-$dir" 127.0.0.1 "$rev")" >>"$results"
  done
  startRelay
  for dir in upload download; do
    rev=; [[ $dir == download ]] && rev=-R
    echo "$round $(measure "kernel-$dir" 203.0.113.10 "$rev")" >>"$results"
  done
  stopRelay
  startRelay --lwip
  for dir in upload download; do
    rev=; [[ $dir == download ]] && rev=-R
    echo "$round $(measure "lwip-$dir" 203.0.113.10 "$rev")" >>"$results"
  done
  stopRelay
done

python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    rnd, name, gbps, cpu, relay = line.split()
    rows.setdefault(name, {})[rnd] = (float(gbps), float(cpu), float(relay))
print("%-10s %-9s %9s %8s %11s %13s  %s" % ("path", "direction", "Gbit/s", "ratio", "CPU s/GB",
                                            "relay CPU s/GB", "ratio of each round"))
for path in ("loopback", "kernel", "lwip"):
    for d in ("upload", "download"):
        runs = rows["%s-%s" % (path, d)]
        base = rows["loopback-%s" % d]
        # A round's ratio is against the loopback run of the same round.
        ratios = [runs[r][0] / base[r][0] for r in sorted(runs) if base[r][0] > 0]
        med = lambda i: statistics.median(v[i] for v in runs.values())
        print("%-10s %-9s %9.2f %8.3f %11.2f %13.2f  %s" % (
            path, d, med(0), statistics.median(ratios) if ratios else 0, med(1), med(2),
            " ".join("%.3f" % x for x in ratios)))
PY
