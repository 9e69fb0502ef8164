#!/usr/bin/env bash
# Runs the dialer's sandbox test: a test CA and an edge certificate, a hosts
# file naming the edge, and the test binary inside `run` with the Cloudflare
# range and an IPv6 range made local.
#
#   dial-test.sh BINARY WORKDIR
set -euo pipefail

(($# == 2)) || { echo "usage: dial-test.sh BINARY WORKDIR" >&2; exit 2; }
binary=$1 work=$2
if ((EUID != 0)); then
  echo "sandbox: needs root; skipping" >&2
  exit 77
fi
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")

mkdir -p -- "$work"
"$here/make-ca" "$work/ca" edge edge.sandbox.test 104.16.5.7

# sandbox_dial_test.cpp relies on this name and address.
printf '127.0.0.1 localhost\n::1 localhost\n104.16.5.7 edge.sandbox.test\n' >"$work/hosts"
# Nothing answers there yet: a name missing from the hosts file fails at once.
printf 'nameserver 104.16.0.53\n' >"$work/resolv.conf"

export VX_SANDBOX_CA=$work/ca/ca.pem
export VX_SANDBOX_HOSTS=$work/hosts
export VX_SANDBOX_RESOLV=$work/resolv.conf
exec "$here/run" --local 104.16.0.0/13 --local 2606:4700::/32 \
  --ca "$VX_SANDBOX_CA" --hosts "$VX_SANDBOX_HOSTS" --resolv "$VX_SANDBOX_RESOLV" \
  -- "$binary"
