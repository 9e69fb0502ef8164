#!/usr/bin/env bash
# Sessions lost under running downloads: curl through vxdiag proxy's SOCKS5
# port and the tunnel, while the reference tunnel server is killed and
# restarted, and while the path to it silently drops everything for a minute.
# Every download in flight must fail with an error (a reset), none may pass
# for complete, and a new download must work soon after the server is back.
# The tunnel server and the page behind it live in a second network namespace
# behind a veth pair.
#
#   lost-sandbox.sh VXDIAG REFSERVICE WORKDIR
set -euo pipefail
(($# == 3)) || { echo "usage: lost-sandbox.sh VXDIAG REFSERVICE WORKDIR" >&2; exit 2; }
vxdiag=$(readlink -f -- "$1") refservice=$(readlink -f -- "$2") work=$3
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox
. "$sandbox/scenario.sh"
scenario_require curl python3 nsenter
work=$(scenario_workdir "$work")
"$sandbox/make-ca" "$work/ca" tunnel tunnel.sandbox.test 10.77.0.2 >/dev/null 2>&1

exec "$sandbox/run" --ca "$work/ca/ca.pem" -- \
  unshare -pf --mount-proc "$here/lost-sandbox-inside.sh" "$vxdiag" "$refservice" "$work"
