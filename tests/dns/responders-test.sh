#!/usr/bin/env bash
# The client's DNS transports and resolver against the reference service's
# responders on the resolver addresses the client uses, in the sandbox:
# DNS over UDP, TLS and HTTPS from the reference service, HTTP/3 from caddy in
# front of it. BINARY may also be the resolver benchmark.
#
#   responders-test.sh BINARY REFSERVICE WORKDIR
set -euo pipefail
(($# == 3)) || { echo "usage: responders-test.sh BINARY REFSERVICE WORKDIR" >&2; exit 2; }
binary=$1 refservice=$2 work=$3
if ((EUID != 0)); then echo "sandbox: needs root; skipping" >&2; exit 77; fi
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox

rm -rf -- "$work"
mkdir -p -- "$work"
"$sandbox/make-ca" "$work/ca" dns 223.5.5.5 223.6.6.6 1.12.12.12 120.53.53.53 9.9.9.9 77.88.8.1 127.0.0.1 >/dev/null
cat >"$work/zone" <<'ZONE'
www.qq.com A 203.0.113.80
www.example.test CNAME edge.example.test
edge.example.test A 192.0.2.1
edge.example.test A 192.0.2.2
six.example.test AAAA 2001:db8::6
ZONE
# Names for the uncached-lookup benchmark.
for i in $(seq 0 3999); do echo "n$i.bench.test A 198.51.$((100 + i / 256)).$((i % 256))"; done >>"$work/zone"
export VX_DNS_WORK=$work VX_REFSERVICE=$refservice
exec "$sandbox/run" --local 223.5.5.0/24 --local 223.6.6.0/24 --local 1.12.12.0/24 \
  --local 120.53.53.0/24 --local 9.9.9.0/24 --local 77.88.8.0/24 --ca "$work/ca/ca.pem" \
  -- "$here/responders-inside.sh" "$binary" "$refservice" "$work"
