#!/usr/bin/env bash
# Connection cycles per second (connect, one small exchange, close) with one
# client thread and with eight, in the sandbox:
#  - loopback: straight to the server on 127.0.0.1;
#  - tun: TUN mode's direct route (`vxdiag tun relay` hands every connection
#    to the server; the clients talk to 203.0.113.10, which exists only
#    behind the TUN);
#  - socks-tunnel: the client's SOCKS5 port in global mode, every connection
#    a new stream of the tunnel (reference tunnel server, TLS kind "7").
# Also the median time of one whole cycle with one thread: for the tunnel,
# what a new stream costs before its first byte against a direct connection.
# In rounds, every round printed, then medians and ratios to loopback.
#
#   conn_rate.sh CONN_RATE VXDIAG REFSERVICE [SECONDS [ROUNDS]]   (release builds)
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
rate=$(readlink -f -- "$1") vxdiag=$(readlink -f -- "$2") refservice=$(readlink -f -- "$3")
seconds=${4:-3} rounds=${5:-3}
if [[ ${6-} != --inside ]]; then
  exec "$here/../tests/sandbox/run" -- unshare -pf --mount-proc "$0" "$rate" "$vxdiag" "$refservice" \
    "$seconds" "$rounds" --inside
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
# Connections in TIME_WAIT pile up at thousands a second: let ports be reused.
sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="10000 65000" 2>/dev/null || true

"$rate" serve 127.0.0.1:7100 >/dev/null &
pids+=($!)
waitPort 7100

"$here/../tests/sandbox/make-ca" "$work/ca" tunnel tunnel.bench.test 127.0.0.1 >/dev/null 2>&1
"$refservice" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" --tunnel-tls 127.0.0.1:6443 \
  --tunnel-account b:t --tunnel-map rate.internal:7100=127.0.0.1:7100 >"$work/ref.out" 2>&1 &
pids+=($!)
waitPort 6443
mkdir -p "$work/data"
"$vxdiag" proxy --data-dir "$work/data" --server "b|https://127.0.0.1:6443|tunnel.bench.test|7" \
  --query '?id=b&token=t' --ca "$work/ca/ca.pem" --mode 2 >"$work/proxy.out" 2>"$work/proxy.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '"socks"' "$work/proxy.out" 2>/dev/null && break; sleep 0.1; done
socks=$(sed -n 's/.*"socks":"\([^"]*\)".*/\1/p' "$work/proxy.out")
[[ -n $socks ]] || { cat "$work/proxy.err" >&2; exit 1; }
socks=127.0.0.1:${socks##*:}


measure() {  # NAME THREADS ARGS...
  local name=$1 threads=$2
  shift 2
  echo "$round $name $threads $("$rate" run --threads "$threads" --seconds "$seconds" "$@")" >>"$work/results"
}

for round in $(seq "$rounds"); do
  for t in 1 8; do measure loopback "$t" --to 127.0.0.1:7100; done
  for t in 1 8; do measure socks-tunnel "$t" --to rate.internal:7100 --socks "$socks"; done
  startRelay --to 127.0.0.1:7100
  for t in 1 8; do measure tun "$t" --to 203.0.113.10:7100; done
  stopRelay
  sleep 1
done

python3 - "$work/results" <<'PY'
import json, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    rnd, name, threads, js = line.split(" ", 3)
    rows.setdefault((name, int(threads)), {})[rnd] = json.loads(js)
print("%-13s %7s %10s %8s %9s %8s %7s  %s" % ("path", "threads", "cycles/s", "ratio", "median µs",
                                              "p99 µs", "errors", "cycles/s of each round"))
for name in ("loopback", "tun", "socks-tunnel"):
    for t in (1, 8):
        runs = rows.get((name, t), {})
        base = rows[("loopback", t)]
        ratios = [runs[r]["per_second"] / base[r]["per_second"] for r in runs if base[r]["per_second"]]
        med = lambda k: statistics.median(v[k] for v in runs.values())
        print("%-13s %7d %10.0f %8.3f %9.0f %8.0f %7d  %s" % (
            name, t, med("per_second"), statistics.median(ratios), med("median_us"), med("p99_us"),
            sum(v["errors"] for v in runs.values()),
            " ".join("%.0f" % runs[r]["per_second"] for r in sorted(runs))))
PY
