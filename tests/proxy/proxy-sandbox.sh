#!/usr/bin/env bash
# The local proxy end to end: curl through vxdiag proxy (SOCKS5 and HTTP) with
# the real route selection and tunnel, against the reference tunnel server, in
# the sandboxed Internet. The tunnel server and the page behind it live in a
# second network namespace reached over a veth pair; the page listens on that
# namespace's loopback, so the client's side cannot reach it except through
# the tunnel.
#
#   proxy-sandbox.sh VXDIAG REFSERVICE WORKDIR
set -euo pipefail
(($# == 3)) || { echo "usage: proxy-sandbox.sh VXDIAG REFSERVICE WORKDIR" >&2; exit 2; }
vxdiag=$(readlink -f -- "$1") refservice=$(readlink -f -- "$2") work=$3
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox
. "$sandbox/scenario.sh"
scenario_require curl python3 nsenter
work=$(scenario_workdir "$work")
"$sandbox/make-ca" "$work/ca" tunnel tunnel.sandbox.test 10.77.0.2 >/dev/null 2>&1
cat >"$work/hosts" <<HOSTS
127.0.0.1 localhost
93.184.216.10 direct.sandbox.test
93.184.216.11 blocked.sandbox.test
93.184.216.20 silent.sandbox.test
HOSTS
printf '1direct.sandbox.test\n0blocked.sandbox.test\n' >"$work/client/proxyRules.4.txt"

exec "$sandbox/run" --local 93.184.216.0/24 --hosts "$work/hosts" --ca "$work/ca/ca.pem" -- \
  unshare -pf --mount-proc "$here/proxy-sandbox-inside.sh" "$vxdiag" "$refservice" "$work"
