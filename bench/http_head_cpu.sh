#!/usr/bin/env bash
# CPU time of the local proxy's HTTP side for one 60 KB request head sent a
# byte at a time (one send per byte, TCP_NODELAY, a short pause between
# bytes), against the same head sent in one write, in a loopback-only network
# namespace. CPU is the proxy process's own (the sum over its threads of
# /proc/PID/task/*/schedstat), read before and after each exchange; the
# one-write figure is the mean of a batch. Prints one JSON line per round and
# the medians. The ratio is what a slow client costs against a fast one.
#   bench/http_head_cpu.sh VXDIAG [ROUNDS [PAUSE_US]]
set -euo pipefail
vxdiag=$(realpath "$1")
rounds=${2:-5}
pause=${3:-20}
if [ -z "${VX_BENCH_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces)" >&2; exit 77; }
  command -v python3 >/dev/null || { echo "python3 missing" >&2; exit 77; }
  exec unshare -pf --mount-proc --net -- env VX_BENCH_INSIDE=1 bash "$0" "$vxdiag" "$rounds" "$pause"
fi
ip link set lo up
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/data"
"$vxdiag" proxy --data-dir "$dir/data" --dns 2127.0.0.1:53 >"$dir/vx.out" 2>"$dir/vx.err" &
vxpid=$!
for _ in $(seq 100); do grep -q '"socks"' "$dir/vx.out" 2>/dev/null && break; sleep 0.1; done
grep -q '"socks"' "$dir/vx.out" || { echo '{"error":"the proxy did not start"}'; cat "$dir/vx.err"; exit 1; }
port=$(grep -o '"socks":"[^"]*"' "$dir/vx.out" | sed 's/.*:\([0-9]*\)"$/\1/')
echo "{\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\",\"vxdiag\":\"$vxdiag\",\"pause_us\":$pause}"

/usr/bin/python3 - "$vxpid" "$port" "$rounds" "$pause" <<'PY'
import glob, json, socket, statistics, sys, time

pid, port, rounds, pause = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) / 1e6

def cpu_ns():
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

def exchange(bytewise):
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

def measured(bytewise, times=1):
    time.sleep(0.2)  # let the last exchange's work settle
    c0, w0 = cpu_ns(), time.monotonic()
    for _ in range(times):
        exchange(bytewise)
    time.sleep(0.2)
    return (cpu_ns() - c0) / times / 1e6, time.monotonic() - w0

exchange(False)  # warm up
rows = []
for r in range(1, rounds + 1):
    once_ms, _ = measured(False, 50)
    byte_ms, wall = measured(True)
    row = {"round": r, "head_bytes": len(head), "bytewise_cpu_ms": round(byte_ms, 2),
           "bytewise_wall_s": round(wall, 2), "at_once_cpu_ms": round(once_ms, 3),
           "ratio": round(byte_ms / once_ms, 1) if once_ms > 0 else None}
    rows.append(row)
    print(json.dumps(row), flush=True)
print(json.dumps({"median_bytewise_cpu_ms": statistics.median(r["bytewise_cpu_ms"] for r in rows),
                  "median_at_once_cpu_ms": statistics.median(r["at_once_cpu_ms"] for r in rows),
                  "median_ratio": statistics.median(r["ratio"] for r in rows if r["ratio"])}))
PY
kill "$vxpid" 2>/dev/null || true
