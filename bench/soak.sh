#!/usr/bin/env bash
# The SOCKS5 port carrying a mixed load into the tunnel for a set time: short
# requests, long downloads and readers that stop reading, with the reference
# tunnel server killed and restarted halfway. Prints the client's resident
# memory, descriptors, heap, sessions and open streams at the start, every
# tenth of the run and after the load has ended, with the requests, bytes and
# errors of each period.
#
#   soak.sh VXDIAG REFSERVICE [MINUTES]    (2 by default; 30 for the long run)
set -euo pipefail
(($# >= 2)) || { echo "usage: soak.sh VXDIAG REFSERVICE [MINUTES]" >&2; exit 2; }
vxdiag=$(readlink -f -- "$1") refservice=$(readlink -f -- "$2") minutes=${3:-2}
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../tests/sandbox
. "$sandbox/scenario.sh"
scenario_require curl python3 nsenter
work=$(scenario_workdir "${TMPDIR:-/tmp}/vx-soak")
"$sandbox/make-ca" "$work/ca" tunnel tunnel.sandbox.test 10.77.0.2 >/dev/null 2>&1
exec "$sandbox/run" --ca "$work/ca/ca.pem" -- \
  unshare -pf --mount-proc "$here/soak-inside.sh" "$vxdiag" "$refservice" "$work" "$minutes"
