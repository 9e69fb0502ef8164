#!/usr/bin/env bash
# DNS over HTTP/3 against real servers in the sandbox: caddy serves HTTP/3
# with a test certificate and passes DNS-over-HTTPS requests to unbound.
#
#   h3-test.sh BINARY WORKDIR
set -euo pipefail
(($# == 2)) || { echo "usage: h3-test.sh BINARY WORKDIR" >&2; exit 2; }
binary=$1 work=$2
if ((EUID != 0)); then echo "sandbox: needs root; skipping" >&2; exit 77; fi
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox

rm -rf -- "$work"
mkdir -p -- "$work"
"$sandbox/make-ca" "$work/ca" doh doh.test 127.0.0.1 >/dev/null
printf '127.0.0.1 localhost doh.test wrong.test\n' >"$work/hosts"
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"

export VX_H3_WORK=$work
exec "$sandbox/run" --ca "$work/ca/ca.pem" --hosts "$work/hosts" --resolv "$work/resolv.conf" \
  -- "$here/h3-inside.sh" "$binary" "$work"
