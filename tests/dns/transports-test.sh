#!/usr/bin/env bash
# DNS over TLS, HTTPS and HTTP/3 against real servers in the sandbox: unbound
# answers DNS over TLS itself; caddy serves HTTPS and HTTP/3 with a test
# certificate and passes DNS-over-HTTPS requests to unbound.
#
#   transports-test.sh BINARY WORKDIR
set -euo pipefail
(($# == 2)) || { echo "usage: transports-test.sh BINARY WORKDIR" >&2; exit 2; }
binary=$1 work=$2
if ((EUID != 0)); then echo "sandbox: needs root; skipping" >&2; exit 77; fi
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox

rm -rf -- "$work"
mkdir -p -- "$work"
"$sandbox/make-ca" "$work/ca" doh doh.test html.test 127.0.0.1 >/dev/null
printf '127.0.0.1 localhost doh.test html.test wrong.test\n' >"$work/hosts"
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"

exec "$sandbox/run" --ca "$work/ca/ca.pem" --hosts "$work/hosts" --resolv "$work/resolv.conf" \
  -- "$here/transports-inside.sh" "$binary" "$work"
