#!/usr/bin/env bash
# The service requests against the reference service in the sandboxed
# Internet: a Cloudflare and a CloudFront range made local, the reference
# service on port 443 of every address with a certificate of the test CA for
# the API host, the CloudFront mirror and 127.0.0.1.
#
#   service-sandbox.sh BINARY REFSERVICE WORKDIR [VXDIAG]
set -euo pipefail
(($# == 3 || $# == 4)) || { echo "usage: service-sandbox.sh BINARY REFSERVICE WORKDIR [VXDIAG]" >&2; exit 2; }
binary=$1 refservice=$2 work=$3 vxdiag=${4:-}
if ((EUID != 0)); then echo "sandbox: needs root; skipping" >&2; exit 77; fi
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox

rm -rf -- "$work"
mkdir -p -- "$work/api/version" "$work/client"
"$sandbox/make-ca" "$work/ca" api api.voxtera.example d1voxtera.cloudfront.net 127.0.0.1 >/dev/null

# What the reference service serves.
printf '{"version":"20.0.99","text":"what changed","url":"https://api.voxtera.example/new"}' \
  >"$work/api/version/windows_vpn_v.json"
python3 - "$work/api" <<'PY'
import json, sys
d = sys.argv[1]
rows4 = [[0x01000000 + i * 256, 0x01000000 + i * 256 + 255, 0 if i % 2 else 3] for i in range(25)]
json.dump(rows4, open(d + "/china.4.json", "w"))
base = 0x24000000000000000000000000000000
rows6 = [[str(base + (i << 96)), str(base + (i << 96) + (1 << 96) - 1), "9"] for i in range(22)]
json.dump(rows6, open(d + "/china.6.json", "w"))
PY

# The client's edge caches: addresses in the local ranges.
for i in 10 11 12 13; do echo "104.16.0.$i,1ms"; done >"$work/client/ipv4.cache.V4.txt"
for i in 10 11 12 13; do echo "13.35.0.$i,1ms"; done >"$work/client/cloudfront.ipv4.cache.V4.txt"
# A data directory of its own for vxdiag, with the same edge caches.
mkdir -p -- "$work/diag"
cp -- "$work"/client/*.cache.V4.txt "$work/client/ipv4.cache.V4.txt" "$work/diag/"

export VX_SERVICE_WORK=$work VX_REFSERVICE=$refservice VX_VXDIAG=$vxdiag
exec "$sandbox/run" --local 104.16.0.0/24 --local 13.35.0.0/24 --ca "$work/ca/ca.pem" -- "$binary"
