#!/usr/bin/env bash
# Inside the sandbox: start unbound (DNS over TLS on 853, DNS over HTTPS
# without TLS behind caddy) and caddy (HTTPS and HTTP/3 on 8443), then run the
# test binary.
set -euo pipefail
binary=$1 work=$2

cat >"$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@5380
  interface: 127.0.0.1@853
  https-port: 5380
  tls-port: 853
  tls-service-key: "$work/ca/doh.key"
  tls-service-pem: "$work/ca/doh.pem"
  http-endpoint: "/dns-query"
  http-notls-downstream: yes
  do-daemonize: no
  use-syslog: no
  logfile: ""
  username: ""
  chroot: ""
  pidfile: ""
  directory: "$work"
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  rrset-roundrobin: no
  local-zone: "test." static
  local-data: "a.test. 60 IN A 1.2.3.4"
  local-data: "a.test. 60 IN A 1.2.3.5"
  local-data: "six.test. 60 IN AAAA 2001:db8::1"
remote-control:
  control-enable: no
CONF

cat >"$work/Caddyfile" <<CONF
{
  admin off
  auto_https disable_redirects
  skip_install_trust
  default_sni doh.test
  storage file_system $work/caddy
}
https://doh.test:8443, https://127.0.0.1:8443 {
  tls $work/ca/doh.pem $work/ca/doh.key
  reverse_proxy h2c://127.0.0.1:5380
}
https://html.test:8443 {
  tls $work/ca/doh.pem $work/ca/doh.key
  respond "<html><body>404 Not Found</body></html>" 404
}
https://wrong.test:8443 {
  tls $work/ca/doh.pem $work/ca/doh.key
  respond "no" 404
}
CONF

export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
ub=$!
caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
cd=$!
trap 'kill $ub $cd 2>/dev/null; wait 2>/dev/null' EXIT

# Ready: unbound answers DoH and caddy listens on UDP 8443.
for _ in $(seq 100); do
  if kdig +short +timeout=1 +retry=0 @127.0.0.1 -p 5380 a.test A >/dev/null 2>&1 &&
     ss -uln | grep -q ':8443 ' && ss -tln | grep -q ':853 '; then
    break
  fi
  sleep 0.1
done
"$binary"
