#!/usr/bin/env bash
# The local proxy seen from another machine of the private network: curl in
# a "LAN peer" namespace behind a veth pair uses vxdiag proxy (SOCKS5 and
# HTTP) and must not reach the proxy machine's loopback services or its own
# addresses, while a server in a third namespace, which the LAN peer cannot
# reach by itself, is served. Then the proxy with ProxyUser/ProxyPassword (in
# the clear and protected), with AllowLan off, and its per-address limit.
#
#   lan-sandbox.sh VXDIAG WORKDIR
set -euo pipefail
(($# == 2)) || { echo "usage: lan-sandbox.sh VXDIAG WORKDIR" >&2; exit 2; }
vxdiag=$(readlink -f -- "$1") work=$2
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
sandbox=$here/../sandbox
. "$sandbox/scenario.sh"
scenario_require curl python3 nsenter
work=$(scenario_workdir "$work")
mkdir -p "$work/home"
cat >"$work/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.1 loop.lan.test
10.77.0.1 self.lan.test
10.78.0.1 other-self.lan.test
10.78.0.2 web.lan.test
HOSTS

exec "$sandbox/run" --hosts "$work/hosts" -- \
  unshare -pf --mount-proc "$here/lan-sandbox-inside.sh" "$vxdiag" "$work"
