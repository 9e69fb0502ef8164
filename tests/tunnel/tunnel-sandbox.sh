#!/usr/bin/env bash
# The tunnel end to end: the real client code (vxdiag tunnel) against the
# reference tunnel server, with curl in front, in the sandboxed Internet.
# The web page and the UDP echo exist only behind the tunnel server.
#
#   tunnel-sandbox.sh VXDIAG REFSERVICE WORKDIR
set -euo pipefail
(($# == 3)) || { echo "usage: tunnel-sandbox.sh VXDIAG REFSERVICE WORKDIR" >&2; exit 2; }
vxdiag=$(readlink -f -- "$1") refservice=$(readlink -f -- "$2") work=$3
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox
. "$sandbox/scenario.sh"
scenario_require curl
work=$(scenario_workdir "$work")
"$sandbox/make-ca" "$work/ca" tunnel tunnel.sandbox.test 127.0.0.1 >/dev/null 2>&1
# Edge addresses for kind "1": the tunnel server listens on them.
for i in 10 11; do echo "104.16.0.$i,1ms"; done >"$work/client/ipv4.cache.V4.txt"

exec "$sandbox/run" --local 104.16.0.0/24 --ca "$work/ca/ca.pem" -- \
  unshare -pf --mount-proc "$here/tunnel-sandbox-inside.sh" "$vxdiag" "$refservice" "$work"
