#!/usr/bin/env bash
# UDP through TUN mode's direct route and through the tunnel, against the
# same over loopback, in the sandbox:
#  - loss: iperf3 -u with 1,400-byte datagrams (a QUIC packet's size) at
#    rising rates; for each path, the loss at each rate and the highest rate
#    with under 1 % loss;
#  - round trip: a UDP echo asked 2,000 times one after the other; the median
#    and 99th percentile, and what each path adds to loopback's median.
# Paths: loopback (iperf3 and the echo on 127.0.0.1); tun (`vxdiag tun relay`
# hands every flow to 127.0.0.1, the clients talk to 203.0.113.10, which
# exists only behind the TUN); tunnel (`vxdiag tunnel --udp` and the
# reference tunnel server, TLS kind "7", forwarding a local port; iperf3's
# control connection goes through a TCP forward of the same port); floor,
# when FLOOR is given (`udp_tun_floor`: a bare relay behind a TUN of its own
# doing only the kernel's work per datagram; UDP to 203.0.113.20 is routed
# into it, iperf3's TCP control reaches a second server on that address
# directly).
#
# Runs in rounds, every path in each, so that a drift in the machine's load
# touches all alike; prints every round and the medians.
#
#   udp_paths.sh VXDIAG REFSERVICE [SECONDS [ROUNDS [FLOOR]]]   (release builds)
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
vxdiag=$(readlink -f -- "$1") refservice=$(readlink -f -- "$2") seconds=${3:-2} rounds=${4:-2}
floor=${5:+$(readlink -f -- "$5")}
if [[ ${6-} != --inside ]]; then
  command -v iperf3 >/dev/null || { echo "iperf3 not installed (scripts/setup-deps)" >&2; exit 77; }
  exec "$here/../tests/sandbox/run" -- unshare -pf --mount-proc "$0" "$vxdiag" "$refservice" \
    "$seconds" "$rounds" "${floor:-}" --inside
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

rates=(50M 100M 200M 300M 500M 700M 1G 2G)

iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
pids+=($!)
python3 - >/dev/null 2>&1 <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 7001))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
pids+=($!)

# The tunnel: the reference server maps both services; four forwards (TCP
# and UDP for iperf3, UDP for the echo).
"$here/../tests/sandbox/make-ca" "$work/ca" tunnel tunnel.bench.test 127.0.0.1 >/dev/null 2>&1
"$refservice" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" --tunnel-tls 127.0.0.1:6443 \
  --tunnel-account b:t --tunnel-map iperf.internal:5201=127.0.0.1:5201 \
  --tunnel-map echo.internal:7001=127.0.0.1:7001 >"$work/ref.out" 2>&1 &
pids+=($!)
waitPort 6443
forward() {  # LISTEN TO [--udp]
  "$vxdiag" tunnel --server "b|https://127.0.0.1:6443|tunnel.bench.test|7" --query '?id=b&token=t' \
    --ca "$work/ca/ca.pem" --listen "$1" --to "$2" ${3-} >>"$work/fwd.out" 2>&1 &
  pids+=($!)
}
forward 127.0.0.1:6001 iperf.internal:5201
forward 127.0.0.1:6001 iperf.internal:5201 --udp
forward 127.0.0.1:6002 echo.internal:7001 --udp
waitPort 6001
sleep 0.5


# CPU time the process has used, in nanoseconds (all its threads).
cpuNs() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'; }

# One iperf3 UDP run: prints "path rate received-Mbit/s loss-% cpu", cpu being
# the relay's CPU time per datagram received, in µs (-1 without a relay PID).
loss() {  # PATH HOST PORT RATE [RELAY_PID]
  local before=0 after=0
  [[ -n ${5-} ]] && before=$(cpuNs "$5")
  if ! iperf3 -c "$2" -p "$3" -u -b "$4" -l 1400 -t "$seconds" -J >"$work/run.json" 2>/dev/null; then
    echo "$1 $4 0 100 -1"
    return
  fi
  [[ -n ${5-} ]] && after=$(cpuNs "$5")
  python3 - "$work/run.json" "$1" "$4" "${5:+$((after - before))}" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
s = run.get("end", {}).get("sum_received")
if not s:
    print("%s %s: %s" % (sys.argv[2], sys.argv[3], run.get("error", "no result")), file=sys.stderr)
    print(sys.argv[2], sys.argv[3], 0, 100, -1)
else:
    got = s["packets"] - s["lost_packets"]
    cpu = int(sys.argv[4]) / 1000 / got if sys.argv[4] and got > 0 else -1
    print(sys.argv[2], sys.argv[3], "%.1f" % (s["bits_per_second"] / 1e6), "%.2f" % s["lost_percent"],
          "%.2f" % cpu)
PY
}

# The echo asked COUNT times: prints "path median-µs p99-µs lost".
rtt() {  # PATH HOST PORT
  python3 - "$@" <<'PY'
import socket, statistics, sys, time
name, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
s.connect((host, port))
payload = b"x" * 64
times, lost = [], 0
for i in range(2100):
    t = time.perf_counter_ns()
    s.send(payload)
    try:
        s.recv(2048)
    except socket.timeout:
        lost += 1
        continue
    if i >= 100:  # the first flow set-up is not a round trip's cost
        times.append((time.perf_counter_ns() - t) / 1000)
times.sort()
print(name, "%.1f" % statistics.median(times), "%.1f" % times[int(len(times) * 0.99)], lost)
PY
}

# The floor: its TUN, and UDP to 203.0.113.20 routed into it ahead of the
# local table, so that iperf3's TCP control reaches the second server
# (bound to every address) directly and its UDP goes through the floor to
# 127.0.0.1. Replies come from 203.0.113.20, an address of this namespace:
# the device must accept them.
if [[ -n $floor ]]; then
  iperf3 -s -p 5202 >/dev/null 2>&1 &
  pids+=($!)
  "$floor" vxfloor >"$work/floor.out" 2>&1 &
  floorPid=$!
  pids+=("$floorPid")
  for _ in $(seq 50); do grep -q ready "$work/floor.out" 2>/dev/null && break; sleep 0.1; done
  ip link set vxfloor up
  ip addr add 10.99.0.1/32 dev vxfloor
  ip addr add 203.0.113.20/32 dev lo
  ip route add 203.0.113.20/32 dev vxfloor src 10.99.0.1 table 100
  ip rule add pref 10 ipproto udp to 203.0.113.20 lookup 100
  ip rule add pref 20 lookup local
  ip rule del pref 0 lookup local
  sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.vxfloor.rp_filter=0 \
    net.ipv4.conf.vxfloor.accept_local=1
fi

results=$work/results rtts=$work/rtts
for round in $(seq "$rounds"); do
  for r in "${rates[@]}"; do echo "$round $(loss loopback 127.0.0.1 5201 "$r")" >>"$results"; done
  for r in "${rates[@]}"; do echo "$round $(loss tunnel 127.0.0.1 6001 "$r")" >>"$results"; done
  startRelay --to 127.0.0.1:5201
  for r in "${rates[@]}"; do echo "$round $(loss tun 203.0.113.10 5201 "$r" "$relay")" >>"$results"; done
  stopRelay
  echo "$round $(rtt loopback 127.0.0.1 7001)" >>"$rtts"
  echo "$round $(rtt tunnel 127.0.0.1 6002)" >>"$rtts"
  startRelay --to 127.0.0.1:7001
  echo "$round $(rtt tun 203.0.113.10 7001)" >>"$rtts"
  stopRelay
  if [[ -n $floor ]]; then
    for r in "${rates[@]}"; do echo "$round $(loss floor 203.0.113.20 5202 "$r" "$floorPid")" >>"$results"; done
    echo "$round $(rtt floor 203.0.113.20 7001)" >>"$rtts"
  fi
done

python3 - "$results" "$rtts" "${rates[@]}" <<'PY'
import statistics, sys
rates = sys.argv[3:]
rows = {}
for line in open(sys.argv[1]):
    rnd, path, rate, got, lost, cpu = line.split()
    rows.setdefault(path, {}).setdefault(rate, []).append((float(got), float(lost), float(cpu)))
paths = tuple(p for p in ("loopback", "tun", "tunnel", "floor") if p in rows)
print("UDP loss by offered rate (1,400-byte datagrams): received Mbit/s / loss %, each round")
print("%-9s" % "rate" + "".join("%-28s" % p for p in paths))
for rate in rates:
    cells = []
    for p in paths:
        runs = rows.get(p, {}).get(rate, [])
        cells.append(" ".join("%.0f/%.1f%%" % r[:2] for r in runs))
    print("%-9s" % rate + "".join("%-28s" % c for c in cells))
def best(p):
    # The highest rate whose median loss is under 1 %, and what arrived at it.
    top = ("none", 0.0)
    for rate in rates:
        runs = rows.get(p, {}).get(rate, [])
        if runs and statistics.median(r[1] for r in runs) < 1.0:
            top = (rate, statistics.median(r[0] for r in runs))
    return top
base = best("loopback")
print()
print("highest rate under 1 % loss (median of rounds), and received Mbit/s against loopback's:")
for p in paths:
    rate, got = best(p)
    print("  %-9s %-6s %8.0f Mbit/s  ratio %.3f" % (p, rate, got, got / base[1] if base[1] else 0))
if "floor" in rows:
    f = best("floor")[1]
    print("  tun against the floor: %.3f" % (best("tun")[1] / f if f else 0))
    # What the machine's load does to the loss hardly touches the work per
    # datagram: the relay's CPU time for each one received, against the
    # floor's at the same offered rate.
    print()
    print("relay CPU per datagram received, µs, each round; tun against the floor (medians)")
    for rate in rates:
        t = [r[2] for r in rows.get("tun", {}).get(rate, []) if r[2] > 0]
        fl = [r[2] for r in rows.get("floor", {}).get(rate, []) if r[2] > 0]
        if t and fl:
            print("  %-6s tun %-22s floor %-22s ratio %.2f" % (
                rate, " ".join("%.2f" % x for x in t), " ".join("%.2f" % x for x in fl),
                statistics.median(t) / statistics.median(fl)))

r = {}
for line in open(sys.argv[2]):
    rnd, path, med, p99, lost = line.split()
    r.setdefault(path, []).append((float(med), float(p99), int(lost)))
print()
print("UDP round trip (2,000 asked one after another), µs: median / p99 / lost, each round")
lo = statistics.median(m for m, _, _ in r["loopback"])
for p in paths:
    runs = r.get(p, [])
    med = statistics.median(m for m, _, _ in runs)
    print("  %-9s %s   median %.1f, adds %.1f to loopback" % (
        p, "  ".join("%.1f/%.1f/%d" % x for x in runs), med, med - lo))
PY
