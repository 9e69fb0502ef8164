#!/usr/bin/env bash
# The account against the reference service in the sandboxed Internet: the
# API host behind local Cloudflare and CloudFront edges, its update mirror,
# a discovery name answered over DNS over HTTPS on a public resolver address,
# and servers of every kind reached through the edges or directly.
#
#   account-sandbox.sh VXDIAG REFSERVICE LOGIN_SERVER_TEST WORKDIR
set -euo pipefail
(($# == 4)) || { echo "usage: account-sandbox.sh VXDIAG REFSERVICE LOGIN_SERVER_TEST WORKDIR" >&2; exit 2; }
vxdiag=$1 refservice=$2 lstest=$3 work=$4
if ((EUID != 0)); then echo "sandbox: needs root; skipping" >&2; exit 77; fi
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox

rm -rf -- "$work"
mkdir -p -- "$work/api/version" "$work/home"
"$sandbox/make-ca" "$work/ca" api api.voxtera.example d1voxtera.cloudfront.net disc.voxtera.example \
  srv.voxtera.example s7.sandbox.test 9.9.9.10 127.0.0.1 223.5.5.5 223.6.6.6 1.12.12.12 120.53.53.53 \
  119.29.29.29 >/dev/null
printf '127.0.0.1 localhost\n127.0.0.1 s7.sandbox.test\n' >"$work/hosts"
# The discovery name; the probe name by which the login picks its DNS servers.
printf '%s\n' 'dns.voxtera.example CNAME 1443_disc.voxtera.example.vxcdn.' 'www.qq.com A 203.0.113.80' >"$work/zone"
exec "$sandbox/run" --local 104.16.0.0/24 --local 13.35.0.0/24 --local 9.9.9.10/32 \
  --local 223.5.5.5/32 --local 223.6.6.6/32 --local 1.12.12.12/32 --local 120.53.53.53/32 --local 119.29.29.29/32 \
  --ca "$work/ca/ca.pem" --hosts "$work/hosts" \
  -- unshare --pid --fork --mount-proc "$here/account-inside.sh" "$vxdiag" "$refservice" "$lstest" "$work"
