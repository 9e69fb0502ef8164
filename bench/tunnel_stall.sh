#!/usr/bin/env bash
# A stream's download through a tunnel session alone, and beside a stream of
# the same session whose application never reads (one that trickles and stays
# open, one that floods and is reset), over the reference tunnel server on
# loopback in a network namespace of its own. Prints every round and the
# ratios against the stream alone (see tunnel_stall.cpp).
#
#   tunnel_stall.sh TUNNEL_STALL REFSERVICE [ROUNDS [SECONDS]]   (release builds)
set -euo pipefail
prog=$(readlink -f -- "$1") refservice=$(readlink -f -- "$2") rounds=${3:-5} seconds=${4:-3}
if [[ ${5-} != --inside ]]; then
  ((EUID == 0)) || { echo "needs root for its namespace" >&2; exit 77; }
  exec unshare -n -pf --mount-proc "$0" "$prog" "$refservice" "$rounds" "$seconds" --inside
fi
ip link set lo up
waitPort() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
"$refservice" --tunnel-plain 127.0.0.1:6480 --tunnel-account b:t \
  --tunnel-map flood.bench:1=127.0.0.1:7001 --tunnel-map trickle.bench:1=127.0.0.1:7002 \
  >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
waitPort 6480
"$prog" 127.0.0.1:6480 7001 7002 "$rounds" "$seconds"
