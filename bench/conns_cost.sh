#!/usr/bin/env bash
# What the live connections' bookkeeping costs on the SOCKS5 port: the same
# proxy (`vxdiag proxy`) with the table on and with --no-conns, alternating in
# rounds (the order flips every round), in a loopback-only namespace:
#   - connections per second: conn_rate (connect through SOCKS5, one small
#     exchange, close) with 1 and 4 client threads;
#   - throughput: one curl download from nginx (sendfile) through SOCKS5.
# Every round printed, then medians, spread and the ratio on / off (1.0: no
# cost). Beside each rate, the proxy's own CPU time per connection and per
# MB (all its threads, from schedstat): on a machine shared with other work
# the rates swing with the load, while the CPU the proxy spends on the same
# work does not, so its ratio off / on is the steadier figure of the cost.
#
#   bench/conns_cost.sh CONN_RATE VXDIAG [SECONDS [ROUNDS]]   (release build; root)
set -euo pipefail
rate=$(readlink -f -- "$1") vxdiag=$(readlink -f -- "$2")
secs=${3:-3} rounds=${4:-5}
if [[ -z ${VX_BENCH_INSIDE-} ]]; then
  command -v nginx curl >/dev/null || { echo "nginx and curl are needed" >&2; exit 77; }
  ((EUID == 0)) || { echo "needs root (namespaces)" >&2; exit 77; }
  echo "{\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\",\"compilers_at_start\":$(pgrep -c cc1plus || true)}"
  exec unshare -pf --mount-proc --net -- env VX_BENCH_INSIDE=1 bash "$0" "$rate" "$vxdiag" "$secs" "$rounds"
fi
ip link set lo up
sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="10000 65000" 2>/dev/null || true
ulimit -n 20000 2>/dev/null || true
dir=$(mktemp -d)
pids=()
proxy=""
cleanup() {
  for p in "${pids[@]}" ${proxy:+"$proxy"}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf -- "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/www" "$dir/data"
truncate -s 4G "$dir/www/big"
chmod -R a+rX "$dir"
cat >"$dir/nginx.conf" <<NGX
worker_processes 1; daemon off; pid $dir/nginx.pid; error_log stderr error;
events { worker_connections 1024; }
http { access_log off; sendfile on; server { listen 127.0.0.1:8090; root $dir/www; } }
NGX
nginx -c "$dir/nginx.conf" -p "$dir" &
pids+=($!)
"$rate" serve 127.0.0.1:7100 >/dev/null &
pids+=($!)
sleep 0.5

socks=""
startProxy() {  # [--no-conns]
  "$vxdiag" proxy --data-dir "$dir/data" --dns 2127.0.0.1:53 "$@" >"$dir/vx.out" 2>"$dir/vx.err" &
  proxy=$!
  for _ in $(seq 100); do grep -q '"socks"' "$dir/vx.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '"socks"' "$dir/vx.out" || { cat "$dir/vx.err" >&2; exit 1; }
  socks=127.0.0.1:$(sed -n 's/.*"socks":"[^"]*:\([0-9]*\)".*/\1/p' "$dir/vx.out")
  sleep 0.3
}
stopProxy() { kill -TERM "$proxy"; wait "$proxy" 2>/dev/null || true; }
# The proxy's CPU time so far, in nanoseconds, over all its threads.
cpuNs() { cat /proc/"$proxy"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
cps() {  # THREADS -> "PER_SECOND CPU_US_PER_CONNECTION"
  local before after
  before=$(cpuNs)
  "$rate" run --to 127.0.0.1:7100 --socks "$socks" --threads "$1" --seconds "$secs" >"$dir/rate.json"
  after=$(cpuNs)
  python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); n=j["per_second"]*float(sys.argv[2])
print(j["per_second"] if not j["errors"] else 0, round((int(sys.argv[4])-int(sys.argv[3]))/1e3/n, 2) if n else 0)' \
    "$dir/rate.json" "$secs" "$before" "$after"
}
bps() {  # a download cut at $secs (curl's status 28) is what is measured -> "BPS CPU_MS_PER_MB"
  local before after
  before=$(cpuNs)
  { curl -s --socks5 "$socks" --max-time "$secs" -o /dev/null -w '%{size_download} %{time_total}\n' \
    http://127.0.0.1:8090/big || true; } >"$dir/dl.txt"
  after=$(cpuNs)
  awk -v b="$before" -v a="$after" '{ printf "%.0f %.3f\n", $1 / $2, $1 ? (a - b) / 1e6 / ($1 / 1e6) : 0 }' "$dir/dl.txt"
}

declare -A res
for r in $(seq "$rounds"); do
  order="on off"
  ((r % 2 == 0)) && order="off on"
  for v in $order; do
    if [[ $v == on ]]; then startProxy; else startProxy --no-conns; fi
    read -r c1 u1 < <(cps 1)
    read -r c4 u4 < <(cps 4)
    read -r b ub < <(bps)
    stopProxy
    res[$v.cps1]+=" $c1" res[$v.cps4]+=" $c4" res[$v.bps]+=" $b"
    res[$v.cpu1]+=" $u1" res[$v.cpu4]+=" $u4" res[$v.cpub]+=" $ub"
    echo "{\"round\":$r,\"table\":\"$v\",\"conns_per_s_1\":$c1,\"conns_per_s_4\":$c4,\"download_Bps\":$b,\"cpu_us_per_conn_1\":$u1,\"cpu_us_per_conn_4\":$u4,\"cpu_ms_per_MB\":$ub}"
  done
done
for k in cps1 cps4 bps cpu1 cpu4 cpub; do
  python3 - "$k" "${res[on.$k]}" "${res[off.$k]}" <<'PY'
import json, sys
name, on, off = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
med = lambda v: sorted(v)[len(v) // 2]
pairs = [a / b for a, b in zip(on, off) if b > 0]
cost = name.startswith("cpu")
if cost:  # CPU per unit: the ratio off / on, so that 1.0 is no cost and less is a cost
    pairs = [b / a for a, b in zip(on, off) if a > 0]
figure = {"cps1": "conns_per_s_1", "cps4": "conns_per_s_4", "bps": "download_Bps",
          "cpu1": "cpu_us_per_conn_1", "cpu4": "cpu_us_per_conn_4", "cpub": "cpu_ms_per_MB"}[name]
ratio = (med(off) / med(on) if cost else med(on) / med(off)) if med(off) and med(on) else None
print(json.dumps({"figure": figure,
                  "on_median": med(on), "on_min": min(on), "on_max": max(on),
                  "off_median": med(off), "off_min": min(off), "off_max": max(off),
                  ("efficiency_off_over_on" if cost else "ratio_on_off"): round(ratio, 3) if ratio else None,
                  "ratio_per_round": [round(p, 3) for p in pairs]}))
PY
done
