#!/usr/bin/env bash
# CPU time of the local proxy's HTTP side for one 60 KB request head sent a
# byte at a time (one send per byte, TCP_NODELAY, a short pause between
# bytes), against the same head sent in one write, in a loopback-only network
# namespace. CPU is the proxy process's own (the sum over its threads of
# /proc/PID/task/*/schedstat), read before and after each exchange; the
# one-write figure is the mean of a batch. Prints one JSON line per round and
# proxy, and the medians. The ratio is what a slow client costs against a
# fast one; most of what remains of it is the kernel's and the event loop's
# work for 60,000 one-byte reads. BASELINE, another vxdiag (say, built from
# an older commit), runs in the same rounds, each round taking both in turn.
#   bench/http_head_cpu.sh VXDIAG [ROUNDS [PAUSE_US [BASELINE]]]
set -euo pipefail
vxdiag=$(realpath "$1")
rounds=${2:-5}
pause=${3:-20}
baseline=${4:+$(realpath "$4")}
if [ -z "${VX_BENCH_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces)" >&2; exit 77; }
  command -v python3 >/dev/null || { echo "python3 missing" >&2; exit 77; }
  exec unshare -pf --mount-proc --net -- env VX_BENCH_INSIDE=1 bash "$0" "$vxdiag" "$rounds" "$pause" ${baseline:+"$baseline"}
fi
ip link set lo up
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# start NAME VXDIAG: a proxy with a data folder of its own; adds
# "NAME PID PORT" to $proxies.
proxies=()
start() {
  mkdir -p "$dir/$1"
  "$2" proxy --data-dir "$dir/$1" --dns 2127.0.0.1:53 >"$dir/$1.out" 2>"$dir/$1.err" &
  local pid=$!
  for _ in $(seq 100); do grep -q '"socks"' "$dir/$1.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '"socks"' "$dir/$1.out" || { echo "{\"error\":\"$1 did not start\"}"; cat "$dir/$1.err"; exit 1; }
  proxies+=("$1" "$pid" "$(grep -o '"socks":"[^"]*"' "$dir/$1.out" | sed 's/.*:\([0-9]*\)"$/\1/')")
}
start proxy "$vxdiag"
[ -z "$baseline" ] || start baseline "$baseline"
echo "{\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\",\"proxy\":\"$vxdiag\",\"baseline\":\"$baseline\",\"pause_us\":$pause}"

/usr/bin/python3 - "$rounds" "$pause" "${proxies[@]}" <<'PY'
import glob, json, socket, statistics, sys, time

rounds, pause = int(sys.argv[1]), int(sys.argv[2]) / 1e6
rest = sys.argv[3:]
proxies = [(rest[i], int(rest[i + 1]), int(rest[i + 2])) for i in range(0, len(rest), 3)]

def cpu_ns(pid):
    total = 0
    for f in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            total += int(open(f).read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total

# 60 KB of head: a request line and 1 KB fields. Nothing listens on port 9,
# so the proxy answers 502 once it has the head (a loopback client may dial
# loopback).
head = b"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
i = 0
while len(head) < 60 * 1024 - 1100:
    head += b"X-Fill-%04d: " % i + b"a" * 1000 + b"\r\n"
    i += 1
head += b"\r\n"

def exchange(port, bytewise):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if bytewise:
        for k in range(len(head)):
            s.send(head[k:k + 1])
            if pause:
                time.sleep(pause)
    else:
        s.sendall(head)
    answer = s.recv(64)
    s.close()
    if not answer.startswith(b"HTTP/1.1 502"):
        sys.exit(f"unexpected answer: {answer!r}")

def measured(pid, port, bytewise, times=1):
    time.sleep(0.2)  # let the last exchange's work settle
    c0, w0 = cpu_ns(pid), time.monotonic()
    for _ in range(times):
        exchange(port, bytewise)
    time.sleep(0.2)
    return (cpu_ns(pid) - c0) / times / 1e6, time.monotonic() - w0

for _, _, port in proxies:
    exchange(port, False)  # warm up
rows = {name: [] for name, _, _ in proxies}
for r in range(1, rounds + 1):
    for name, pid, port in proxies:
        once_ms, _ = measured(pid, port, False, 50)
        byte_ms, wall = measured(pid, port, True)
        row = {"round": r, "proxy": name, "head_bytes": len(head),
               "bytewise_cpu_ms": round(byte_ms, 1), "bytewise_wall_s": round(wall, 2),
               "at_once_cpu_ms": round(once_ms, 3),
               "ratio": round(byte_ms / once_ms, 1) if once_ms > 0 else None}
        rows[name].append(row)
        print(json.dumps(row), flush=True)
    if len(proxies) == 2:
        a, b = rows[proxies[0][0]][-1], rows[proxies[1][0]][-1]
        print(json.dumps({"round": r, "bytewise_cpu_proxy_over_baseline":
                          round(a["bytewise_cpu_ms"] / b["bytewise_cpu_ms"], 3)}), flush=True)
for name, got in rows.items():
    print(json.dumps({"proxy": name,
                      "median_bytewise_cpu_ms": statistics.median(x["bytewise_cpu_ms"] for x in got),
                      "median_at_once_cpu_ms": statistics.median(x["at_once_cpu_ms"] for x in got),
                      "median_ratio": statistics.median(x["ratio"] for x in got if x["ratio"])}))
PY
for ((k = 1; k < ${#proxies[@]}; k += 3)); do kill "${proxies[k]}" 2>/dev/null || true; done
