#!/usr/bin/env bash
# Throughput of the tunnel (vxdiag tunnel + the reference tunnel server, TLS
# kind "7") against shadowsocks-libev (aes-256-gcm; ss-tunnel, the port
# forwarding client of ss-local, + ss-server) and against a plain TLS relay
# (socat on both ends), in one run, on loopback in a namespace of its own.
# Each carries iperf3: one stream and 8 parallel streams, download (-R) and
# upload. Prints Gbit/s, the ratios, and CPU seconds per GB of the two relay
# processes of each path.
#
#   tunnel_throughput.sh VXDIAG REFSERVICE [SECONDS]   (release builds)
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
vxdiag=$(readlink -f -- "$1") refservice=$(readlink -f -- "$2") seconds=${3:-4}
if [[ ${4-} != --inside ]]; then
  for t in iperf3 ss-server ss-tunnel socat openssl; do
    command -v "$t" >/dev/null || { echo "$t not installed (scripts/setup-deps)" >&2; exit 77; }
  done
  ((EUID == 0)) || { echo "needs root for its namespaces" >&2; exit 77; }
  exec unshare -n -pf --mount-proc "$0" "$vxdiag" "$refservice" "$seconds" --inside
fi
ip link set lo up
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
"$here/../tests/sandbox/make-ca" "$work/ca" tunnel tunnel.bench.test 127.0.0.1 >/dev/null 2>&1
tck=$(getconf CLK_TCK)
cpuOf() { awk -v t="$tck" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
waitPort() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &

# The tunnel: reference server and vxdiag tunnel forwarding 127.0.0.1:6001.
"$refservice" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" --tunnel-tls 127.0.0.1:6443 \
  --tunnel-account b:t --tunnel-map iperf.internal:5201=127.0.0.1:5201 >"$work/ref.out" 2>/dev/null &
tunServer=$!
waitPort 6443
"$vxdiag" tunnel --server "b|https://127.0.0.1:6443|tunnel.bench.test|7" --query '?id=b&token=t' \
  --ca "$work/ca/ca.pem" --listen 127.0.0.1:6001 --to iperf.internal:5201 >"$work/vx.out" 2>/dev/null &
tunClient=$!
waitPort 6001

# shadowsocks-libev.
ss-server -s 127.0.0.1 -p 6388 -k bench-password -m aes-256-gcm >/dev/null 2>&1 &
ssServer=$!
ss-tunnel -s 127.0.0.1 -p 6388 -l 6002 -L 127.0.0.1:5201 -k bench-password -m aes-256-gcm -b 127.0.0.1 \
  >/dev/null 2>&1 &
ssClient=$!
waitPort 6002

# A plain TLS relay: socat terminating TLS in front of iperf3, socat starting it.
socat OPENSSL-LISTEN:6444,reuseaddr,fork,cert="$work/ca/tunnel.pem",key="$work/ca/tunnel.key",verify=0 \
  TCP:127.0.0.1:5201 2>/dev/null &
tlsServer=$!
socat TCP-LISTEN:6003,reuseaddr,fork,bind=127.0.0.1 \
  OPENSSL:127.0.0.1:6444,cafile="$work/ca/ca.pem",commonname=tunnel.bench.test 2>/dev/null &
tlsClient=$!
waitPort 6444
waitPort 6003
sleep 0.5

# CPU of a process and its children (socat forks one per connection).
treeCpu() {
  python3 - "$tck" "$@" <<'PY'
import os, sys
tck = float(sys.argv[1]); roots = set(sys.argv[2:]); total = 0.0
procs = {}
for pid in os.listdir("/proc"):
    if pid.isdigit():
        try:
            f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            procs[pid] = (f[1], int(f[11]) + int(f[12]) + int(f[13]) + int(f[14]))
        except OSError:
            pass
def within(pid):
    while pid in procs:
        if pid in roots: return True
        pid = procs[pid][0]
    return False
print("%.3f" % (sum(c for p, (pp, c) in procs.items() if within(p)) / tck))
PY
}

# One run: prints "bits_per_second bytes relay_cpu_seconds".
measure() {
  local port=$1 flags=$2 c0 c1
  shift 2
  c0=$(treeCpu "$@")
  iperf3 -c 127.0.0.1 -p "$port" -t "$seconds" $flags -J >"$work/run.json" 2>/dev/null || { echo "0 1 0"; return; }
  c1=$(treeCpu "$@")
  python3 - "$work/run.json" "$c0" "$c1" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
recv = run["end"]["sum_received"]
print(recv["bits_per_second"], recv["bytes"], float(sys.argv[3]) - float(sys.argv[2]))
PY
}

printf '%-22s %-10s %10s %12s\n' case path Gbit/s "CPU s/GB"
declare -A bps
for c in "1 stream download:-R" "8 streams download:-R -P 8" "1 stream upload:" "8 streams upload:-P 8"; do
  name=${c%%:*} flags=${c#*:}
  for p in "tunnel:6001:$tunClient $tunServer" "shadowsocks:6002:$ssClient $ssServer" "tls-relay:6003:$tlsClient $tlsServer"; do
    path=${p%%:*} rest=${p#*:} port=${rest%%:*} procs=${rest#*:}
    read -r b bytes cpu < <(measure "$port" "$flags" $procs)
    bps["$name/$path"]=$b
    python3 -c "import sys; b,by,c=map(float,sys.argv[1:4]); print('%-22s %-10s %10.2f %12.2f' % (sys.argv[4], sys.argv[5], b/1e9, c/(by/1e9) if by else 0))" \
      "$b" "$bytes" "$cpu" "$name" "$path"
  done
  python3 -c "import sys; t,s,r=map(float,sys.argv[1:4]); print('%-22s tunnel/shadowsocks %.2f  tunnel/tls-relay %.2f' % (sys.argv[4], t/s if s else 0, t/r if r else 0))" \
    "${bps[$name/tunnel]}" "${bps[$name/shadowsocks]}" "${bps[$name/tls-relay]}" "$name"
done
