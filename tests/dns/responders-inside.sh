#!/usr/bin/env bash
set -euo pipefail
binary=$1 refservice=$2 work=$3
cert=$work/ca/dns.pem key=$work/ca/dns.key
args=(--data "$work" --zone "$work/zone" --cert "$cert" --key "$key")
for ip in 1.12.12.12 120.53.53.53 9.9.9.9 127.0.0.1; do args+=(--https "$ip:443"); done
for ip in 1.12.12.12 77.88.8.1; do args+=(--dns-tls "$ip:853" --dns-udp "$ip:53"); done
"$refservice" "${args[@]}" >"$work/refservice.out" 2>"$work/refservice.err" &
rs=$!
cat >"$work/Caddyfile" <<CONF
{
  admin off
  auto_https disable_redirects
  skip_install_trust
  default_sni 223.6.6.6
  storage file_system $work/caddy
}
https://223.6.6.6:443 {
  bind 223.6.6.6
  tls $cert $key
  reverse_proxy https://127.0.0.1:443 {
    transport http {
      tls_trusted_ca_certs $work/ca/ca.pem
    }
  }
}
CONF
export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
cd=$!
# 223.5.5.5 answers DNS over HTTPS 300 ms late.
/usr/bin/python3 "$(dirname -- "$0")/slow_doh.py" 223.5.5.5 443 "$cert" "$key" "$work/ca/ca.pem" \
  https://1.12.12.12/dns-query 0.3 >"$work/slow.log" 2>&1 &
slow=$!
trap 'kill $rs $cd $slow 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 100); do
  if ss -uln | grep -q '223.6.6.6:443 ' && ss -tln | grep -q '1.12.12.12:443 ' &&
     ss -tln | grep -q '223.5.5.5:443 '; then break; fi
  sleep 0.1
done
"$binary"
