#!/usr/bin/env bash
# Inside the sandbox and a PID namespace of its own: everything started here
# ends with this script.
set -uo pipefail
vxdiag=$1 refservice=$2 work=$3
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
. "$here/../sandbox/scenario.sh"
cd "$work"

# The far side: a network namespace of its own behind a veth pair.
far_namespace 10.77.0.1 10.77.0.2

# The page behind the tunnel, on the far side's loopback.
onfar "$here/../tunnel/web.py" "$work/ports" &
for _ in $(seq 1 100); do [[ -s $work/ports ]] && break; sleep 0.05; done
read -r webport _ <"$work/ports"
behind=127.0.0.1:$webport

# The tunnel server on the far side. Every host of the scenario is mapped to
# the page behind it, so a stream that wrongly takes the tunnel shows.
( exec nsenter -t "$far" -n -- "$refservice" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" \
    --tunnel-tls 10.77.0.2:0 --tunnel-account u1:tok \
    --tunnel-map "web.internal:80=$behind" --tunnel-map "silent.sandbox.test:80=$behind" \
    --tunnel-map "direct.sandbox.test:80=$behind" --tunnel-map "blocked.sandbox.test:80=$behind" \
    --tunnel-refuse refused.internal:80 --tunnel-trace "$work/trace.jsonl" ) \
  >"$work/server.out" 2>"$work/server.err" &
tlsport=$(value_of tunnel-tls "$work/server.out" | sed 's/.*://')

# Hosts on "foreign" addresses on this side: two answering, one silent.
"$here/peers.py" "$work/peers.ready" 93.184.216.10:80 93.184.216.11:80 --silent 93.184.216.20:80 &
for _ in $(seq 1 100); do [[ -e $work/peers.ready ]] && break; sleep 0.05; done

# The proxy. No DNS server answers: names outside the hosts file do not
# resolve.
( exec "$vxdiag" proxy --data-dir "$work/client" --server "s7|https://10.77.0.2:$tlsport|tunnel.sandbox.test|7" \
    --query '?id=u1&token=tok' --ca "$work/ca/ca.pem" --dns 2127.0.0.1:53 ) \
  >"$work/proxy.out" 2>"$work/proxy.err" &
port=$(value_of socks "$work/proxy.out" | sed 's/.*://')
proxy=127.0.0.1:$port
if [[ -z $tlsport || -z $port ]]; then
  echo "FAIL: tunnel server or proxy did not start"; tail -20 "$work/server.err" "$work/proxy.err"; exit 1
fi
echo "behind the tunnel $behind, tunnel server 10.77.0.2:$tlsport, proxy $proxy"

socks=(--socks5-hostname "$proxy")
http=(-x "http://$proxy")
connect=(-p -x "http://$proxy")
rules=$work/client/proxyRules.4.txt
opened() { grep -c "\"event\":\"open\".*\"dest\":\"$1\"" "$work/trace.jsonl"; }
# Runs curl; sets $out (body), $rc and $took (seconds).
fetch() {
  local start=$SECONDS
  out=$(curl -sS --max-time 20 "$@" 2>"$work/curl.err"); rc=$?
  took=$((SECONDS - start))
}

# The page is out of reach without the tunnel.
fetch "http://$behind/page.html"
check "page unreachable directly (loopback)" test "$rc" -ne 0
fetch "http://10.77.0.2:$webport/page.html"
check "page unreachable directly (far address)" test "$rc" -ne 0

# A name that does not resolve goes through the tunnel and is not learned.
for way in socks http connect; do
  declare -n via=$way
  fetch "${via[@]}" http://web.internal/page.html
  check "unresolvable host through the tunnel ($way)" [ "$out" = "<html><body>behind the tunnel</body></html>" ]
done
check "unresolvable host not learned" test "$(grep -c web.internal "$rules")" -eq 0

# Rule 1: served directly, even when the answer comes later than the probe
# would wait.
for way in socks http connect; do
  declare -n via=$way
  fetch "${via[@]}" http://direct.sandbox.test/slow
  check "rule-1 host served directly ($way)" [ "$out" = "<html><body>served directly</body></html>" ]
done
check "rule-1 host never opened in the tunnel" test "$(opened direct.sandbox.test:80)" -eq 0

# Rule 0: the handshake succeeds, then the connection closes without an
# answer from anywhere: curl sees an empty reply (52) or, when its request
# was still unread, a reset (56); a failed handshake would be 97 or 7.
closed() { [[ $rc == 52 || $rc == 56 ]]; }
fetch "${socks[@]}" http://blocked.sandbox.test/
check "rule-0 host: SOCKS5 success, then closed (curl rc $rc)" closed
fetch "${connect[@]}" http://blocked.sandbox.test/
check "rule-0 host: CONNECT established, then closed (curl rc $rc)" closed
fetch -f "${http[@]}" http://blocked.sandbox.test/
check "rule-0 host: HTTP proxy answers 502 (curl rc $rc)" grep -q 'returned error: 502' "$work/curl.err"
check "rule-0 host never opened" test "$(opened blocked.sandbox.test:80)" -eq 0

# A foreign host that accepts but never answers: through the tunnel, and
# learned once.
fetch "${socks[@]}" http://silent.sandbox.test/page.html
check "silent host through the tunnel (socks, ${took}s)" [ "$out" = "<html><body>behind the tunnel</body></html>" ]
for _ in $(seq 1 100); do grep -qx 2silent.sandbox.test "$rules" && break; sleep 0.05; done
for way in http connect socks; do
  declare -n via=$way
  fetch "${via[@]}" http://silent.sandbox.test/page.html
  check "learned host through the tunnel ($way)" [ "$out" = "<html><body>behind the tunnel</body></html>" ]
done
sleep 0.5
check "silent host learned once" test "$(grep -c silent.sandbox.test "$rules")" -eq 1
check "learned line" grep -qx 2silent.sandbox.test "$rules"
check "silent host opened in the tunnel 4 times" test "$(opened silent.sandbox.test:80)" -eq 4

# A refusal by the tunnel server closes the client's connection at once.
for way in socks connect; do
  declare -n via=$way
  fetch "${via[@]}" http://refused.internal/
  check "refusal closes the client ($way: rc $rc, ${took}s)" test "$rc" -ne 0 -a "$rc" -ne 28 -a -z "$out" -a "$took" -le 5
done
fetch -f "${http[@]}" http://refused.internal/
check "refusal closes the client (http: rc $rc, ${took}s)" test "$rc" -ne 0 -a "$rc" -ne 28 -a -z "$out" -a "$took" -le 5
check "refusals reached the tunnel server" test "$(grep -c '"event":"refused".*refused.internal' "$work/trace.jsonl")" -eq 3

# Nothing above ended the proxy.
check "proxy still running" curl -sS --max-time 20 "${socks[@]}" -o /dev/null http://web.internal/page.html

if ((fails)); then
  echo "--- rules"; cat "$rules"
  echo "--- proxy stderr"; tail -40 "$work/proxy.err"
  echo "--- server stderr"; tail -20 "$work/server.err"
fi
scenario_finish
