#!/usr/bin/env bash
# Inside the sandbox and a PID namespace of its own (see soak.sh).
set -uo pipefail
vxdiag=$1 refservice=$2 work=$3 minutes=$4
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
tests=$here/../tests
. "$tests/sandbox/scenario.sh"
cd "$work"

far_namespace 10.77.0.1 10.77.0.2
onfar "$tests/tunnel/web.py" "$work/ports" 2>"$work/web.err" &
for _ in $(seq 1 100); do [[ -s $work/ports ]] && break; sleep 0.05; done
read -r webport _ <"$work/ports"

start_server() {
  : >"$work/server.out"
  ( exec nsenter -t "$far" -n -- "$refservice" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" \
      --tunnel-tls "10.77.0.2:${tlsport:-0}" --tunnel-account u1:tok \
      --tunnel-map "web.internal:80=127.0.0.1:$webport" ) >"$work/server.out" 2>>"$work/server.err" &
  server=$!
  tlsport=$(value_of tunnel-tls "$work/server.out" | sed 's/.*://')
}
start_server
( exec "$vxdiag" proxy --data-dir "$work/client" --server "s7|https://10.77.0.2:$tlsport|tunnel.sandbox.test|7" \
    --query '?id=u1&token=tok' --ca "$work/ca/ca.pem" --dns 2127.0.0.1:53 ) \
  >"$work/proxy.out" 2>"$work/proxy.err" &
vx=$!
port=$(value_of socks "$work/proxy.out" | sed 's/.*://')
[[ -n $tlsport && -n $port ]] || { echo "tunnel server or proxy did not start" >&2; tail "$work"/*.err >&2; exit 1; }
socks=(--socks5-hostname "127.0.0.1:$port")
url=http://web.internal

# One line per request in each worker's file: "ok BYTES" or "err STATUS".
fetch() {
  local rc n
  n=$(curl -sS --max-time "$2" "${socks[@]}" -o /dev/null -w '%{size_download}' "$url/$1" 2>/dev/null)
  rc=$?
  if ((rc == 0)); then echo "ok $n"; else echo "err $rc"; fi
}
short() { while :; do fetch page.html 10; done >>"$work/load.short.$1"; }
long() { while :; do fetch bytes/50000000 60; done >>"$work/load.long.$1"; }
# A reader that stops: the pipe's reader sleeps, so curl stops reading once
# the pipe is full, and the stream is ended by the client.
stalled() {
  while :; do
    curl -sS --max-time 15 "${socks[@]}" "$url/stream/40000000" 2>/dev/null | sleep 10
    echo "ok 0"
  done >>"$work/load.stalled.$1"
}

rss() { awk '/VmRSS/ {print $2}' "/proc/$vx/status"; }
fds() { ls "/proc/$vx/fd" | wc -l; }
# The last {"heap":...} line after a SIGUSR1.
usr1() {
  local n; n=$(grep -c '"heap"' "$work/proxy.out" || true)
  kill -USR1 "$vx"
  for _ in $(seq 100); do (($(grep -c '"heap"' "$work/proxy.out" || true) > n)) && break; sleep 0.05; done
  grep '"heap"' "$work/proxy.out" | tail -n 1
}
field() { sed "s/.*\"$1\":\([0-9]*\).*/\1/" <<<"$2"; }
count() { cat "$work"/load."$1".* 2>/dev/null | awk -v k="$2" '$1 == k { n++; b += $2 } END { printf "%d %.0f", n, b }'; }
declare -A last=()
row() {
  local what=$1 u k ok err bytes
  u=$(usr1)
  local line
  line=$(printf '%-12s rss %7s KiB  fds %4s  heap %10s  sessions %2s  streams %3s' "$what" "$(rss)" "$(fds)" \
    "$(field heap "$u")" "$(field sessions "$u")" "$(field streams "$u")")
  for k in short long stalled; do
    read -r ok bytes <<<"$(count "$k" ok)"
    read -r err _ <<<"$(count "$k" err)"
    line+=$(printf '  %s +%s/-%s' "$k" "$((ok - ${last[$k.ok]:-0}))" "$((err - ${last[$k.err]:-0}))")
    [[ $k == long ]] && line+=$(printf ' %s MB' "$(((bytes - ${last[long.bytes]:-0}) / 1000000))") && last[long.bytes]=$bytes
    last[$k.ok]=$ok last[$k.err]=$err
  done
  echo "$line"
}

workers=()
startLoad() {
  local i
  for i in 1 2 3 4; do short "$i" & workers+=($!); done
  for i in 1 2; do long "$i" & workers+=($!); done
  for i in 1 2; do stalled "$i" & workers+=($!); done
}
stopLoad() {
  kill "${workers[@]}" 2>/dev/null
  pkill -f "curl -sS" 2>/dev/null
  wait "${workers[@]}" 2>/dev/null
  workers=()
  sleep 5
}

period=$((minutes * 6))  # seconds in a tenth of the run
echo "soak: ${minutes} min, 4 short-request loops, 2 download loops of 50 MB, 2 stopped readers;"
echo "the tunnel server is killed and restarted at half time. Per period: ok/-errors (long: MB)."
echo "The baseline is taken idle after a warm-up of one period under the same load, when the"
echo "sessions and buffer pools have their working size; the end, idle 5 s after the load."
row cold
startLoad
sleep "$period"
stopLoad
row baseline
base=("$(rss)" "$(fds)")

startLoad
for tenth in $(seq 1 10); do
  sleep "$period"
  if ((tenth == 5)); then
    kill -9 "$server"; wait "$server" 2>/dev/null
    start_server
    echo "-- tunnel server killed and restarted"
  fi
  row "$((tenth * 10))%"
done
stopLoad
row "after load"
awk -v a="${base[0]}" -v b="$(rss)" -v c="${base[1]}" -v d="$(fds)" \
  'BEGIN { printf "after load / baseline: rss %.2f, descriptors %.2f\n", b / a, d / c }'
kill -0 "$vx" || { echo "the proxy ended during the run" >&2; tail -20 "$work/proxy.err" >&2; exit 1; }
