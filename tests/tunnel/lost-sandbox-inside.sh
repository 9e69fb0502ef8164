#!/usr/bin/env bash
# Inside the sandbox and a PID namespace of its own: everything started here
# ends with this script.
set -uo pipefail
vxdiag=$1 refservice=$2 work=$3
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
. "$here/../sandbox/scenario.sh"
cd "$work"

far_namespace 10.77.0.1 10.77.0.2
onfar "$here/web.py" "$work/ports" &
for _ in $(seq 1 100); do [[ -s $work/ports ]] && break; sleep 0.05; done
read -r webport _ <"$work/ports"

# The tunnel server on the far side; a restart takes the same port.
start_server() {
  : >"$work/server.out"
  ( exec nsenter -t "$far" -n -- "$refservice" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" \
      --tunnel-tls "10.77.0.2:${tlsport:-0}" --tunnel-account u1:tok \
      --tunnel-map "web.internal:80=127.0.0.1:$webport" ) >"$work/server.out" 2>>"$work/server.err" &
  server=$!
  tlsport=$(value_of tunnel-tls "$work/server.out" | sed 's/.*://')
}
start_server

# The proxy, with a short keep-alive: a session whose pings go unanswered is
# lost after about 2 + 1 + 3 x 2 x 1 = 9 s (the production limit is minutes).
times=ping=2s,pong-wait=1s,pong-poll=1s,pong-polls=2,pong-rounds=3
( exec "$vxdiag" proxy --data-dir "$work/client" --server "s7|https://10.77.0.2:$tlsport|tunnel.sandbox.test|7" \
    --query '?id=u1&token=tok' --ca "$work/ca/ca.pem" --dns 2127.0.0.1:53 --tunnel-times "$times" ) \
  >"$work/proxy.out" 2>"$work/proxy.err" &
proxypid=$!
port=$(value_of socks "$work/proxy.out" | sed 's/.*://')
proxy=127.0.0.1:$port
if [[ -z $tlsport || -z $port ]]; then
  echo "FAIL: tunnel server or proxy did not start"; tail -20 "$work/server.err" "$work/proxy.err"; exit 1
fi
echo "tunnel server 10.77.0.2:$tlsport, proxy $proxy"
socks=(--socks5-hostname "$proxy")
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Both kinds of download work whole while nothing goes wrong.
got=$(curl -sS --max-time 20 "${socks[@]}" "http://web.internal/stream/1000000" | wc -c)
check "download delimited by the connection's end, whole ($got bytes)" test "$got" -eq 1000000
got=$(curl -sS --max-time 20 "${socks[@]}" "http://web.internal/bytes/1000000" | wc -c)
check "download with a length, whole ($got bytes)" test "$got" -eq 1000000

# Eight slow downloads, odd ones with a length, even ones delimited by the
# connection's end; each records its exit status and when it ended. The page
# paces them: a reader that paced itself (curl --limit-rate) would find the
# reset only behind the megabytes its socket buffer holds.
downloads() {
  local tag=$1 i path
  pids=()
  for i in $(seq 1 8); do
    if ((i % 2)); then path=bytes; else path=stream; fi
    ( curl -sS --max-time 100 "${socks[@]}" -o "$work/$tag.$i.body" \
        "http://web.internal/$path/30000000?rate=300000" 2>"$work/$tag.$i.err"
      echo "$? $(now) $path" >"$work/$tag.$i.rc" ) &
    pids+=($!)
  done
  # All eight under way (bytes arrived, none ended): within 2 s on a quiet
  # machine; a loaded one may take longer to open the streams.
  local running=0 tries
  for tries in $(seq 100); do
    running=0
    for i in $(seq 1 8); do [[ -s $work/$tag.$i.body && ! -e $work/$tag.$i.rc ]] && running=$((running + 1)); done
    ((running == 8 || tries == 100)) && break
    sleep 0.1
  done
  check "$tag: 8 downloads in flight ($running)" test "$running" -eq 8
}
# Every download failed with an error of its own (not curl's timeout, 28)
# within LIMIT seconds of FROM.
judge() {
  local tag=$1 from=$2 limit=$3 i rc end path took
  wait "${pids[@]}"
  for i in $(seq 1 8); do
    read -r rc end path <"$work/$tag.$i.rc"
    took=$(awk -v a="$from" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    check "$tag: /$path download $i fails (rc $rc, $(head -c 80 "$work/$tag.$i.err"), ${took}s)" \
      awk -v rc="$rc" -v t="$took" -v l="$limit" 'BEGIN { exit !(rc != 0 && rc != 28 && t <= l) }'
  done
}
# A new download through a new session within LIMIT seconds of FROM.
recovers() {
  local what=$1 from=$2 limit=$3 got
  while :; do
    got=$(curl -sS --max-time 1 "${socks[@]}" "http://web.internal/page.html" 2>/dev/null)
    [[ $got == *"behind the tunnel"* ]] && break
    awk -v a="$from" -v b="$(now)" -v l="$limit" 'BEGIN { exit !(b - a > l + 5) }' && break
    sleep 0.1
  done
  local took; took=$(since "$from")
  check "$what: new download after ${took}s" \
    awk -v t="$took" -v l="$limit" -v ok="${got:+1}" 'BEGIN { exit !(ok == 1 && t <= l) }'
}

# The server is killed and restarted.
downloads killed
kill -9 "$server"; wait "$server" 2>/dev/null
judge killed "$(now)" 5
restart=$(now)
start_server
recovers "server restarted" "$restart" 2

# The path to the server drops everything, silently, for 60 s: the far end
# of the veth pair goes down, and this side keeps its route.
downloads dropped
onfar ip link set vxfar down
cut=$(now)
judge dropped "$cut" 20
check "the lost session was logged" grep -q " lost: no pong for " "$work/proxy.err"
sleep "$(awk -v a="$cut" -v b="$(now)" 'BEGIN { d = 60 - (b - a); print (d > 0 ? d : 0) }')"
onfar ip link set vxfar up
back=$(now)
recovers "path back after 60 s" "$back" 2

check "proxy still running" kill -0 "$proxypid"
if ((fails)); then
  echo "--- proxy stderr"; tail -40 "$work/proxy.err"
  echo "--- server stderr"; tail -20 "$work/server.err"
fi
scenario_finish
