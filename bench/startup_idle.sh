#!/usr/bin/env bash
# Start-up and the idle worker of the whole client (headless), in the
# sandbox with the reference service: from the start to the page being
# served, from the page's "init:" to the login panel, and then the worker's
# processor use, wake-ups per second and resident set over IDLE seconds with
# nothing to do. Every round a fresh data directory; every round printed,
# then medians and the idle figure as a share of one processor.
#
#   startup_idle.sh VOXTERA REFSERVICE [ROUNDS [IDLE_SECONDS]]   (release build)
set -euo pipefail
client=$(readlink -f -- "$1")
ref=$(readlink -f -- "$2")
rounds=${3:-3} idle=${4:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
((EUID == 0)) || { echo "needs root (network namespaces)"; exit 77; }
command -v chromium >/dev/null || { echo "chromium is not installed"; exit 77; }
/usr/bin/python3 -c 'import websocket' 2>/dev/null || { echo "python3-websocket is not installed"; exit 77; }
# shellcheck source=tests/e2e/service.sh
. "$root/tests/e2e/service.sh"
work=$(mktemp -d /tmp/vx-startup-bench.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
service_prepare "$root" "$client" "$work"
exec "$root/tests/sandbox/run" "${service_sandbox[@]}" -- unshare -pf --mount-proc bash -c '
  root=$1 ref=$2 work=$3 rounds=$4 idle=$5
  . "$root/tests/e2e/service.sh"
  pids=()
  service_start "$ref" "$work" || { echo "$service_error"; exit 1; }
  status=0
  for round in $(seq "$rounds"); do
    rm -rf "$work/round" && cp -a "$work/client" "$work/round"
    line=$(/usr/bin/python3 "$root/bench/startup_idle.py" "$work/round" "$idle") || { echo "$line"; status=1; break; }
    echo "round $round: $line"
    echo "$line" >>"$work/results"
  done
  kill "${pids[@]}" 2>/dev/null; wait
  [ $status -eq 0 ] || exit $status
  /usr/bin/python3 - "$work/results" <<PY
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
for key in ("pageLineMs", "pageServedMs", "initToLoginMs", "idleCpuPct", "watchdogCpuPct",
            "wakeupsPerS", "idleRssKb"):
    vals = [r[key] for r in rows]
    print("%-15s median %10.3f   rounds: %s" % (key, statistics.median(vals), " ".join(str(v) for v in vals)))
PY
' bash "$root" "$ref" "$work" "$rounds" "$idle"
