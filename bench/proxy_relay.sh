#!/usr/bin/env bash
# Relay speed of the local proxy against microsocks, dante-server and plain
# loopback, measured in one run inside a loopback-only network namespace:
#   - throughput of one and of 8 downloads (curl from nginx, sendfile);
#   - loopback iperf3 without a proxy (the ceiling), and one iperf3 stream
#     through each proxy (with proxychains4, when installed), each with the
#     CPU seconds per GB of both iperf3 ends and the proxy, and how many
#     processors the run kept busy; and through splice_floor (the least a
#     relay can do: blocking splice loops) when its path is given;
#   - connections per second of short requests;
#   - RSS of the proxy with 4,000 idle relayed connections (the port holds
#     4,096 at once).
# Prints one JSON object per figure and the ratios. Use a release build.
#   bench/proxy_relay.sh build/release/vxdiag [SECONDS [SPLICE_FLOOR]]
set -euo pipefail
vxdiag=$(realpath "$1")
secs=${2:-3}
floor=${3:+$(realpath "$3")}
if [ -z "${VX_BENCH_INSIDE:-}" ]; then
  command -v microsocks danted nginx iperf3 curl >/dev/null || { echo "missing peers" >&2; exit 77; }
  [ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces)" >&2; exit 77; }
  # How busy the machine is (other jobs share it), seen from outside the
  # namespace: compilers running now.
  exec unshare -pf --mount-proc --net -- env VX_BENCH_INSIDE=1 VX_BENCH_COMPILERS="$(pgrep -c cc1plus || true)" bash "$0" "$vxdiag" "$secs" ${floor:+"$floor"}
fi
ip link set lo up
# 10,000 idle relays need two descriptors each in the proxy: raise the limit
# past 20,000 where allowed, else as far as the hard limit goes.
ulimit -n 30000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fds=$(ulimit -n)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/www" "$dir/data"
head -c $((1 << 30)) /dev/zero > "$dir/www/big"
echo ok > "$dir/www/small"
chmod -R a+rX "$dir"
cat > "$dir/nginx.conf" <<NGX
worker_processes 2; daemon off; pid $dir/nginx.pid; error_log stderr error;
worker_rlimit_nofile $fds;
events { worker_connections $((fds - 100)); }
http { access_log off; sendfile on; keepalive_timeout 0; client_header_timeout 600s;
       server { listen 127.0.0.1:8090; root $dir/www; } }
NGX
nginx -c "$dir/nginx.conf" -p "$dir" &
iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
microsocks -i 127.0.0.1 -p 1081 >/dev/null 2>&1 &
cat > "$dir/danted.conf" <<DANTE
logoutput: /dev/null
internal: 127.0.0.1 port = 1082
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
DANTE
danted -f "$dir/danted.conf" >/dev/null 2>&1 &
[ -n "$floor" ] && "$floor" 6000 5201 &
"$vxdiag" proxy --data-dir "$dir/data" --dns 2127.0.0.1:53 >"$dir/vx.out" 2>"$dir/vx.err" &
vxpid=$!
# The proxy is ready once it names its listeners; a proxy that ended (a
# vxdiag without the command, a listener it could not open) stops the run
# with its own words instead of a failed read of its status later.
vxAlive() {
  kill -0 "$vxpid" 2>/dev/null && [ -r "/proc/$vxpid/status" ] && return 0
  echo "{\"error\":\"the proxy (pid $vxpid) has ended\",\"stdout\":$(tail -c 300 "$dir/vx.out" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'),\"stderr\":$(tail -c 300 "$dir/vx.err" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')}"
  return 1
}
for _ in $(seq 100); do grep -q '"socks"' "$dir/vx.out" 2>/dev/null && break; vxAlive >/dev/null || break; sleep 0.1; done
grep -q '"socks"' "$dir/vx.out" 2>/dev/null || { vxAlive || true; exit 1; }
sleep 0.5

big=http://127.0.0.1:8090/big
echo "{\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\",\"compilers_at_start\":$VX_BENCH_COMPILERS,\"fd_limit\":$fds}"
# Bytes per second of `n` parallel downloads of the big file through proxy
# args, each for at most `secs` seconds: all bytes over the time until the
# last one ended (a download that finishes early counts its own time, not
# the limit).
rate() {
  local n=$1; shift
  local pids=() i
  for i in $(seq "$n"); do
    curl -s "$@" --max-time "$secs" -o /dev/null -w '%{size_download} %{time_total}\n' "$big" >"$dir/rate.$i" 2>/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}" 2>/dev/null || true
  cat "$dir"/rate.* | awk '{ bytes += $1; if ($2 > t) t = $2 } END { printf "%.0f\n", (t > 0 ? bytes / t : 0) }'
  rm -f "$dir"/rate.*
}
# Short requests per second, each on a new connection, from `p` clients at
# once (1: each request waits for the one before, so this is the latency of
# a new connection; 4: how many the proxy can take). Only whole answers
# count: a relay that cuts connections short would otherwise look fast.
cps() {
  local p=$1; shift
  local n=400 start end ok=0 pids=() i
  start=$(date +%s.%N)
  for i in $(seq "$p"); do
    curl -s "$@" -H 'Connection: close' -o /dev/null -w '%{http_code} %{size_download}\n' \
      "http://127.0.0.1:8090/small?[1-$n]" >"$dir/cps.$i" 2>/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}" 2>/dev/null || true
  end=$(date +%s.%N)
  for i in $(seq "$p"); do ok=$((ok + $(grep -c '^200 3$' "$dir/cps.$i" || true))); done
  python3 -c "print(int($ok / ($end - $start)))"
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A via=([voxtera]="--socks5 127.0.0.1:1080" [microsocks]="--socks5 127.0.0.1:1081"
                [dante]="--socks5 127.0.0.1:1082" [none]="")
iperf=$(iperf3 -c 127.0.0.1 -p 5201 -t "$secs" -J | python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8))')
echo "{\"iperf3_loopback_Bps\":$iperf}"
declare -A one eight conn conn4 os es cs c4s
# Throughput in three rounds that take the proxies in turn; the median counts.
for r in 1 2 3; do
  for k in none voxtera microsocks dante; do
    # shellcheck disable=SC2086
    os[$k]+=" $(rate 1 ${via[$k]})"
    # shellcheck disable=SC2086
    es[$k]+=" $(rate 8 ${via[$k]})"
  done
done
for k in none voxtera microsocks dante; do
  one[$k]=$(echo "${os[$k]}" | median)
  eight[$k]=$(echo "${es[$k]}" | median)
  echo "{\"via\":\"$k\",\"one_stream_Bps\":${one[$k]},\"rounds\":\"${os[$k]# }\",\"eight_streams_Bps\":${eight[$k]},\"rounds_8\":\"${es[$k]# }\"}"
done
# Connections per second in rounds that take the proxies in turn, so that a
# change in the machine's load between them touches all alike; the median
# of the rounds counts.
sleep 2
for r in $(seq 5); do
  for k in voxtera microsocks dante none; do
    # shellcheck disable=SC2086
    cs[$k]+=" $(cps 1 ${via[$k]})"
    # shellcheck disable=SC2086
    c4s[$k]+=" $(cps 4 ${via[$k]})"
  done
done
# iperf3 itself through each proxy (proxychains4 makes its connections go
# through SOCKS5), one stream, against iperf3 on loopback: three rounds.
declare -A ips ip
if command -v proxychains4 >/dev/null; then
  for p in 1080 1081 1082; do
    printf 'strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 %s\n' \
      "$p" >"$dir/pc$p.conf"
  done
  declare -A pcVia=([voxtera]="proxychains4 -f $dir/pc1080.conf" [microsocks]="proxychains4 -f $dir/pc1081.conf"
                    [dante]="proxychains4 -f $dir/pc1082.conf" [none]="" [floor]="")
  # CPU ticks (user + system) of a proxy's processes so far.
  proxyTicks() {
    local pids
    case $1 in
      voxtera) pids=$vxpid ;;
      microsocks) pids=$(pgrep -x microsocks || true) ;;
      dante) pids=$(pgrep -x danted || true) ;;
      floor) pids=$(pgrep -x splice_floor || true) ;;
      *) pids= ;;
    esac
    local t=0 p
    # With the time of children that have ended (dante's helpers come and go).
    for p in $pids; do t=$((t + $(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
    echo "$t"
  }
  # Ticks the machine's processors were busy and all ticks, so far.
  machineTicks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }
  # One run: bytes per second, CPU seconds per GB of iperf3's two ends and
  # the proxy together, and the processors kept busy (of all there are).
  iperfRun() {
    local k=$1; shift
    local p0 m0 p1 m1 port=5201
    [ "$k" = floor ] && port=6000
    p0=$(proxyTicks "$k"); m0=$(machineTicks)
    "$@" iperf3 -c 127.0.0.1 -p "$port" -t "$secs" -J >"$dir/iperf.json" 2>/dev/null || true
    p1=$(proxyTicks "$k"); m1=$(machineTicks)
    python3 - "$dir/iperf.json" "$secs" "$(getconf CLK_TCK)" "$p0" "$p1" $m0 $m1 <<'PY' 2>/dev/null || echo "0 0 0"
import json, sys
run = json.load(open(sys.argv[1]))["end"]
secs, tck = float(sys.argv[2]), float(sys.argv[3])
p0, p1, b0, a0, b1, a1 = map(float, sys.argv[4:10])
recv = run["sum_received"]
cpu = run["cpu_utilization_percent"]
ends = (cpu["host_total"] + cpu["remote_total"]) / 100 * secs
gb = recv["bytes"] / 1e9
ncpu = len([l for l in open("/proc/stat") if l.startswith("cpu") and l[3].isdigit()])
busy = (b1 - b0) / (a1 - a0) * ncpu if a1 > a0 else 0
print(int(recv["bits_per_second"] / 8), round((ends + (p1 - p0) / tck) / gb, 3) if gb else 0, round(busy, 2))
PY
  }
  declare -A ipc ipb
  kinds="none voxtera microsocks dante${floor:+ floor}"
  for r in 1 2 3; do
    for k in $kinds; do
      # shellcheck disable=SC2086
      read -r bps cpu busy < <(iperfRun "$k" ${pcVia[$k]})
      ips[$k]+=" $bps"
      ipc[$k]+=" $cpu"
      ipb[$k]+=" $busy"
    done
  done
  for k in $kinds; do
    ip[$k]=$(echo "${ips[$k]}" | median)
    echo "{\"via\":\"$k\",\"iperf3_one_stream_Bps\":${ip[$k]},\"rounds\":\"${ips[$k]# }\",\"cpu_s_per_GB\":\"${ipc[$k]# }\",\"busy_cpus\":\"${ipb[$k]# }\"}"
  done
  python3 - "${ip[voxtera]}" "${ip[microsocks]}" "${ip[dante]}" "${ip[none]}" "${ip[floor]:-0}" <<'PY'
import json, sys
v, m, d, loop, floor = map(float, sys.argv[1:])
out = {"iperf3_one_stream_vs_loopback": round(v / loop, 2) if loop else None,
       "iperf3_one_stream_vs_best_peer": round(v / max(m, d), 2) if max(m, d) else None}
if floor:
    out["splice_floor_vs_loopback"] = round(floor / loop, 2) if loop else None
    out["iperf3_one_stream_vs_splice_floor"] = round(v / floor, 2)
print(json.dumps(out))
PY
else
  echo '{"iperf3_through_proxy":"skipped: proxychains4 not installed"}'
fi
for k in none voxtera microsocks dante; do
  conn[$k]=$(echo "${cs[$k]}" | median)
  conn4[$k]=$(echo "${c4s[$k]}" | median)
  echo "{\"via\":\"$k\",\"connections_per_s\":${conn[$k]},\"rounds\":\"${cs[$k]# }\",\"connections_per_s_4_clients\":${conn4[$k]},\"rounds_4_clients\":\"${c4s[$k]# }\"}"
done

# 4,000 idle relayed connections through our proxy, under the 4,096 the
# port holds at once (it resets the rest at accept), or fewer when the
# descriptor limit cannot hold two per relay).
idle=$(( $(ulimit -n) / 2 - 100 )); [ "$idle" -gt 4000 ] && idle=4000
vxAlive || exit 1
rss0=$(awk '/VmRSS/ {print $2}' "/proc/$vxpid/status")
python3 - "$dir" "$idle" <<'PY' &
import socket, sys, time
conns = []
for i in range(int(sys.argv[2])):
    s = socket.create_connection(("127.0.0.1", 1080))
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x9a")
    got = b""
    while len(got) < 12:
        got += s.recv(12 - len(got))
    conns.append(s)
open(sys.argv[1] + "/idle.ready", "w").close()
time.sleep(30)
PY
for _ in $(seq 120); do [ -e "$dir/idle.ready" ] && break; sleep 1; done
sleep 1
[ -e "$dir/idle.ready" ] || echo "{\"error\":\"the idle connections were not all relayed in time\"}"
vxAlive || exit 1
rss1=$(awk '/VmRSS/ {print $2}' "/proc/$vxpid/status")
relays=$(ls "/proc/$vxpid/fd" | wc -l)
# Target: at most 2 x 65,500 B per relay + 30 MB in all.
python3 - "$idle" "$rss0" "$rss1" "$relays" <<'PY'
import json, sys
idle, rss0, rss1, fds = map(int, sys.argv[1:5])
limit = (2 * 65500 * idle + 30 * 10**6) // 1024
print(json.dumps({"idle_connections": idle, "proxy_fds": fds, "rss_before_kB": rss0,
                  "rss_after_kB": rss1, "per_relay_B": (rss1 - rss0) * 1024 // idle,
                  "target_kB": limit, "within_target": rss1 <= limit}))
PY

python3 - "${one[voxtera]}" "${one[microsocks]}" "${one[dante]}" "${eight[voxtera]}" "${eight[microsocks]}" \
  "${eight[dante]}" "${conn[voxtera]}" "${conn[microsocks]}" "${conn[dante]}" "$iperf" "${one[none]}" \
  "${conn4[voxtera]}" "${conn4[microsocks]}" "${conn4[dante]}" <<'PY'
import json, sys
v = [float(x) for x in sys.argv[1:]]
print(json.dumps({
  "one_stream_vs_best_peer": round(v[0] / max(v[1], v[2]), 2),
  "eight_streams_vs_best_peer": round(v[3] / max(v[4], v[5]), 2),
  "connections_vs_best_peer": round(v[6] / max(v[7], v[8]), 2),
  "connections_4_clients_vs_best_peer": round(v[11] / max(v[12], v[13]), 2),
  "one_stream_vs_iperf3_loopback": round(v[0] / v[9], 2),
  "one_stream_vs_curl_without_proxy": round(v[0] / v[10], 2),
}))
PY
kill "$vxpid" 2>/dev/null || true
