#!/usr/bin/env bash
# Inside the sandbox and a PID namespace of its own: everything started here
# ends with this script.
set -uo pipefail
vxdiag=$1 refservice=$2 work=$3
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
. "$here/../sandbox/scenario.sh"
cd "$work"

"$here/web.py" "$work/ports" &
for i in $(seq 1 100); do [[ -s $work/ports ]] && break; sleep 0.05; done
read -r webport udpport <"$work/ports"

# The tunnel server: TLS on 127.0.0.1 and on the edge addresses, plain TCP.
start_server() {
  ( exec "$refservice" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" \
      --tunnel-tls "127.0.0.1:${tlsport:-0}" --tunnel-tls 104.16.0.10:443 --tunnel-tls 104.16.0.11:443 \
      --tunnel-plain "127.0.0.1:${plainport:-0}" \
      --tunnel-account u1:tok%en --tunnel-map "web.internal:80=127.0.0.1:$webport" \
      --tunnel-map "echo.internal:7=127.0.0.1:$udpport" --tunnel-refuse refused.internal:80 \
      --tunnel-trace "$work/trace.jsonl" ) >"$work/server.out" 2>"$work/server.err" &
  server=$!
  value_of tunnel-plain "$work/server.out" >/dev/null
  tlsport=$(grep -o '"tunnel-tls":"127.0.0.1:[0-9]*"' "$work/server.out" | head -1 | sed 's/.*://; s/"//')
  plainport=$(value_of tunnel-plain "$work/server.out" | sed 's/.*://')
}
start_server
echo "web $webport udp $udpport tunnel tls $tlsport plain $plainport"

# The server side on its own: /login in both protocols, the upgrade's answer.
login() {
  curl -sS --max-time 10 --cacert "$work/ca/ca.pem" --resolve "tunnel.sandbox.test:$tlsport:127.0.0.1" "$@"
}
got=$(login --http2 "https://tunnel.sandbox.test:$tlsport/login?id=u1&token=tok%25en" -w ' %{http_version}')
[[ $got == "ok 2" ]] && pass "/login over HTTP/2" || fail "/login over HTTP/2: $got"
got=$(login --http1.1 "https://tunnel.sandbox.test:$tlsport/login?id=u1&token=tok%25en" -w ' %{http_version}')
[[ $got == "ok 1.1" ]] && pass "/login over HTTP/1.1" || fail "/login over HTTP/1.1: $got"
got=$(login "https://tunnel.sandbox.test:$tlsport/login?id=u1&token=wrong")
[[ $got != ok ]] && pass "/login refuses a wrong token" || fail "/login took a wrong token"
got=$(python3 - "$tlsport" "$work/ca/ca.pem" <<'PY'
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.set_alpn_protocols(["h2", "http/1.1"])  # as a browser preset offers
out = []
for token in ("tok%25en", "nope"):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="tunnel.sandbox.test")
    s.sendall(("GET /v3/ws1?id=u1&token=%s HTTP/1.1\r\nHost: tunnel.sandbox.test\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % token).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(4096)
        if not b: break
        head += b
    status = head.split(b" ")[1].decode() if head else "none"
    accept = b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head
    out.append("%s%s" % (status, "+accept" if accept else ""))
print(",".join(out))
PY
)
[[ $got == "101+accept,403" ]] && pass "upgrade answers (HTTP/1.1 under h2 ALPN)" || fail "upgrade answers: $got"

# Starts vxdiag tunnel; sets $fwd to its forward address and $fwdpid.
forward() {
  local out=$work/fwd.$RANDOM
  ( exec "$vxdiag" tunnel --query '?id=u1&token=tok%25en' --ca "$work/ca/ca.pem" --listen 127.0.0.1:0 "$@" ) \
    >"$out" 2>>"$work/vxdiag.err" &
  fwdpid=$!
  fwd=$(value_of forward "$out") || { fwd=; cat "$out" >&2; }
}

page_via() {
  local kind=$1 server=$2
  forward --server "$server" --to web.internal:80 --data-dir "$work/client"
  local got
  got=$(curl -sS --max-time 20 "http://$fwd/page.html" 2>&1)
  if [[ $got == *"behind the tunnel"* ]]; then pass "page through kind $kind"; else fail "page through kind $kind: $got"; fi
  kill "$fwdpid"; wait "$fwdpid" 2>/dev/null
}
page_via 8 "s8|http://127.0.0.1:$plainport|tunnel.sandbox.test|8"
page_via 7 "s7|https://127.0.0.1:$tlsport|tunnel.sandbox.test|7"
page_via 2 "s2|https://127.0.0.1:$tlsport|tunnel.sandbox.test|2"
page_via 1 "s1|https://tunnel.sandbox.test:443|tunnel.sandbox.test|1"

# A wrong token gets no tunnel.
( exec "$vxdiag" tunnel --server "s7|https://127.0.0.1:$tlsport|tunnel.sandbox.test|7" --query '?id=u1&token=bad' \
    --ca "$work/ca/ca.pem" --listen 127.0.0.1:0 --to web.internal:80 ) >"$work/bad.out" 2>/dev/null &
badpid=$!
badfwd=$(value_of forward "$work/bad.out")
if curl -sS --max-time 20 "http://$badfwd/page.html" >/dev/null 2>&1; then fail "a wrong token opened a tunnel"; else pass "wrong token refused"; fi
kill "$badpid"; wait "$badpid" 2>/dev/null

# Large transfers, kind 7.
forward --server "s7|https://127.0.0.1:$tlsport|tunnel.sandbox.test|7" --to web.internal:80
main=$fwd mainpid=$fwdpid
want=$(python3 -c 'import hashlib,sys; b=bytes(range(256))*256; n=20*1024*1024; print(hashlib.sha256((b*(n//len(b)+1))[:n]).hexdigest())')
got=$(curl -sS --max-time 120 "http://$main/bytes/$((20 * 1024 * 1024))" | sha256sum | cut -d' ' -f1)
[[ $got == "$want" ]] && pass "20 MB download intact" || fail "20 MB download: $got != $want"
head -c $((5 * 1024 * 1024)) /dev/urandom >"$work/up.bin"
want=$(sha256sum "$work/up.bin" | cut -d' ' -f1)
got=$(curl -sS --max-time 120 --data-binary @"$work/up.bin" -H 'Content-Type: application/octet-stream' "http://$main/upload")
[[ $got == "$want" ]] && pass "5 MB upload intact" || fail "5 MB upload: $got != $want"

# 40 parallel transfers on a fresh tunnel: at most 15 sessions, at most 32
# streams on one.
kill "$mainpid"; wait "$mainpid" 2>/dev/null
: >"$work/trace.jsonl"
forward --server "s7|https://127.0.0.1:$tlsport|tunnel.sandbox.test|7" --to web.internal:80
pids=()
for i in $(seq 1 40); do
  curl -sS --max-time 120 -o "$work/par.$i" "http://$fwd/bytes/2000000" & pids+=($!)
done
ok=0
for p in "${pids[@]}"; do wait "$p" && ok=$((ok + 1)); done
sizes_ok=$(for i in $(seq 1 40); do stat -c %s "$work/par.$i" 2>/dev/null; done | grep -c '^2000000$')
sessions=$(grep -c '"event":"session"' "$work/trace.jsonl")
maxstreams=$(grep -o '"streams":[0-9]*' "$work/trace.jsonl" | cut -d: -f2 | sort -n | tail -1)
echo "parallel: ok=$ok complete=$sizes_ok sessions=$sessions max streams on one session=$maxstreams"
[[ $ok == 40 && $sizes_ok == 40 ]] && pass "40 parallel transfers" || fail "40 parallel transfers: $ok ok, $sizes_ok complete"
((sessions >= 1 && sessions <= 15)) && pass "sessions opened: $sessions" || fail "sessions opened: $sessions"
((${maxstreams:-99} <= 32)) && pass "streams per session <= 32" || fail "streams per session: $maxstreams"
kill "$fwdpid"; wait "$fwdpid" 2>/dev/null

# A refused destination ends the client's connection within seconds.
forward --server "s7|https://127.0.0.1:$tlsport|tunnel.sandbox.test|7" --to refused.internal:80
start=$(date +%s)
if curl -sS --max-time 20 "http://$fwd/" >/dev/null 2>&1; then fail "refused destination answered"; fi
(($(date +%s) - start <= 5)) && pass "refused destination ends within seconds" || fail "refused destination took $(($(date +%s) - start)) s"
kill "$fwdpid"; wait "$fwdpid" 2>/dev/null

# A killed server ends a running transfer within seconds; after a restart a
# new request succeeds. Small socket buffers in this namespace, so that what
# the kernel already holds for the slow reader drains in well under a second.
sysctl -qw net.ipv4.tcp_rmem="4096 16384 65536" net.ipv4.tcp_wmem="4096 16384 65536"
forward --server "s7|https://127.0.0.1:$tlsport|tunnel.sandbox.test|7" --to web.internal:80
curl -sS --max-time 60 --limit-rate 200k -o /dev/null "http://$fwd/bytes/20000000" 2>/dev/null &
slow=$!
sleep 1
kill -9 "$server"; wait "$server" 2>/dev/null
start=$(date +%s)
wait "$slow"; rc=$?
took=$(($(date +%s) - start))
((rc != 0 && took <= 5)) && pass "killed server ends the transfer in ${took}s" || fail "killed server: curl rc $rc after ${took}s"
start_server
got=$(curl -sS --max-time 30 "http://$fwd/page.html" 2>&1)
[[ $got == *"behind the tunnel"* ]] && pass "new request after the restart" || fail "after restart: $got"
kill "$fwdpid"; wait "$fwdpid" 2>/dev/null

# UDP through the tunnel, answered by the echo server.
forward --server "s7|https://127.0.0.1:$tlsport|tunnel.sandbox.test|7" --to echo.internal:7 --udp
got=$(python3 - "${fwd##*:}" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
out = []
for d in (b"one", b"two"):
    s.sendto(d, ("127.0.0.1", int(sys.argv[1])))
    out.append(s.recv(65535).decode())
print(",".join(out))
PY
)
[[ $got == "echo:one,echo:two" ]] && pass "UDP echo through the tunnel" || fail "UDP: $got"

if ((fails)); then
  echo "--- vxdiag stderr"; tail -30 "$work/vxdiag.err"
  echo "--- server stderr"; tail -30 "$work/server.err"
fi
scenario_finish
