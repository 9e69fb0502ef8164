#!/usr/bin/env bash
# Inside the sandbox: starts the servers, runs the test binary, stops the
# servers. Started by tls-sandbox.sh through tests/sandbox/run.
set -euo pipefail
binary=$1 work=$2 vxdiag=${3-}
[[ -n ${VX_SANDBOX_HOST_NETNS-} ]] || { echo "not inside the sandbox" >&2; exit 1; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

sserver() {  # ADDR CERT [OPTIONS...]
  local addr=$1 cert=$2
  shift 2
  openssl s_server -accept "$addr:443" -cert "$work/$cert.pem" -key "$work/$cert.key" \
    -www -quiet -alpn http/1.1 "$@" </dev/null >"$work/s_server-$addr.log" 2>&1 &
  pids+=($!)
}
sserver 104.16.7.1 ca/server
sserver 104.16.7.2 ca/server -tls1_2
sserver 104.16.7.5 ca/expired
sserver 104.16.7.6 otherca/stranger

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_timeout 60s;
  server {
    listen 104.16.7.3:443 ssl http2;
    listen 104.16.7.3:80;
    server_name nginx.sandbox.test;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/ca/server.pem;
    ssl_certificate_key $work/ca/server.key;
    default_type text/plain;
    location / { return 200 "hello from nginx \$request_method \$server_protocol\n"; }
    # The body is read only for a proxied request; the header shows it.
    location /echo {
      proxy_pass http://104.16.7.3:80/sink;
      add_header X-Echo \$request_body always;
    }
    location /sink { return 200 "echoed\n"; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

mkdir -p "$work/caddy"
cat >"$work/caddy/Caddyfile" <<CONF
{
  admin off
  auto_https disable_redirects
  storage file_system $work/caddy/data
}
https://caddy.sandbox.test:443 {
  bind 104.16.7.4
  tls $work/ca/server.pem $work/ca/server.key
  respond "hello from caddy"
}
CONF
HOME=$work/caddy XDG_DATA_HOME=$work/caddy XDG_CONFIG_HOME=$work/caddy \
  caddy run --config "$work/caddy/Caddyfile" --adapter caddyfile >"$work/caddy/log" 2>&1 &
pids+=($!)

# Wait until every server listens.
for addr in 104.16.7.1:443 104.16.7.2:443 104.16.7.3:443 104.16.7.3:80 104.16.7.4:443 \
  104.16.7.5:443 104.16.7.6:443; do
  for _ in $(seq 100); do
    ss -ltnH "( sport = :${addr##*:} )" | grep -q "${addr}" && break
    sleep 0.1
  done
  ss -ltnH | grep -q "$addr" || { echo "server on $addr did not start" >&2; tail -5 "$work"/*.log "$work"/*/log 2>/dev/null; exit 1; }
done

status=0
"$binary" || status=$?

# vxdiag tls: one line of JSON per handshake, as scripts rely on it.
if [[ -n $vxdiag && ! -x $vxdiag ]]; then
  echo "vxdiag not built ($vxdiag); its checks are left out" >&2
elif [[ -n $vxdiag ]]; then
  check() {  # EXPECTED-EXIT PATTERN ARGS...
    local want=$1 pattern=$2 out rc=0
    shift 2
    out=$("$vxdiag" tls "$@") || rc=$?
    if [[ $rc != "$want" ]] || ! grep -Eq "$pattern" <<<"$out"; then
      echo "FAIL: vxdiag tls $* -> exit $rc: $out" >&2
      status=1
    else
      echo "ok: vxdiag tls $*"
    fi
  }
  hello='"client_hello":"16030[13][0-9a-f]+"'
  check 0 '^\{"ok":true,"version":"TLSv1.3","cipher":"TLS_[A-Z0-9_]+","alpn":"h2","client_hello":"16030[13][0-9a-f]+"\}$' \
    --connect nginx.sandbox.test:443 --sni nginx.sandbox.test --preset 1
  check 0 '"version":"TLSv1.2".*"alpn":"http/1.1"' --connect tls12.sandbox.test:443 --sni tls12.sandbox.test --spec 2
  check 0 '"version":"TLSv1.3"' --connect caddy.sandbox.test:443 --sni caddy.sandbox.test --spec 1 \
    --ca "$work/ca/ca.pem"
  check 1 "^\\{\"ok\":false,\"error\":\"tls: failed to verify certificate: Hostname mismatch\",$hello\\}\$" \
    --connect tls13.sandbox.test:443 --sni other.sandbox.test --preset 0
  check 1 '"error":"--preset must be 0..5"' --connect tls13.sandbox.test:443 --preset 6
fi
exit $status
