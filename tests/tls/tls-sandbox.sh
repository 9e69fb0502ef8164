#!/usr/bin/env bash
# Runs the TLS sandbox test: a test CA with server certificates (one expired,
# one from an unknown CA), a hosts file, and inside the sandbox the real
# servers (openssl s_server for TLS 1.3 and TLS 1.2 only, nginx with HTTP/2,
# caddy) on addresses of the Cloudflare range.
#
#   tls-sandbox.sh BINARY WORKDIR [VXDIAG]
#
# With VXDIAG, `vxdiag tls` is also run against the servers.
set -euo pipefail

(($# == 2 || $# == 3)) || { echo "usage: tls-sandbox.sh BINARY WORKDIR [VXDIAG]" >&2; exit 2; }
binary=$1 work=$2 vxdiag=${3-}
if ((EUID != 0)); then
  echo "sandbox: needs root; skipping" >&2
  exit 77
fi
for tool in openssl nginx caddy; do
  command -v "$tool" >/dev/null || { echo "sandbox: $tool not installed; skipping" >&2; exit 77; }
done
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox

mkdir -p -- "$work"
work=$(readlink -f -- "$work")
"$sandbox/make-ca" "$work/ca" server tls13.sandbox.test tls12.sandbox.test nginx.sandbox.test \
  caddy.sandbox.test 104.16.7.1 2>/dev/null
"$sandbox/make-ca" "$work/ca" expired expired.sandbox.test 2>/dev/null
# The same name, signed by a CA nobody trusts.
"$sandbox/make-ca" "$work/otherca" stranger unknownca.sandbox.test 2>/dev/null
# A certificate whose validity ended yesterday, signed by the trusted CA.
openssl req -new -key "$work/ca/expired.key" -subj "/CN=expired.sandbox.test" \
  -out "$work/expired.csr" 2>/dev/null
printf 'subjectAltName=DNS:expired.sandbox.test\nextendedKeyUsage=serverAuth\n' >"$work/expired.ext"
openssl x509 -req -in "$work/expired.csr" -CA "$work/ca/ca.pem" -CAkey "$work/ca/ca.key" \
  -days -1 -extfile "$work/expired.ext" -out "$work/ca/expired.pem" 2>/dev/null

cat >"$work/hosts" <<'HOSTS'
127.0.0.1 localhost
104.16.7.1 tls13.sandbox.test
104.16.7.2 tls12.sandbox.test
104.16.7.3 nginx.sandbox.test
104.16.7.4 caddy.sandbox.test
104.16.7.5 expired.sandbox.test
104.16.7.6 unknownca.sandbox.test
HOSTS
printf 'nameserver 104.16.0.53\n' >"$work/resolv.conf"

exec "$sandbox/run" --local 104.16.0.0/13 --ca "$work/ca/ca.pem" --hosts "$work/hosts" \
  --resolv "$work/resolv.conf" -- "$here/tls-sandbox-inside.sh" "$binary" "$work" "$vxdiag"
