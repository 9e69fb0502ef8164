#!/usr/bin/env bash
# The proxy, tunnel and TUN benches for two release builds in one run, to see
# whether a change moved them: in each round, proxy_relay.sh,
# tunnel_throughput.sh and tun_iperf3.sh run for one build and then for the
# other (the order flips every round, so a drift in the machine's load
# touches both alike). Each bench prints its own ratios against its peers
# (microsocks and dante, shadowsocks-libev and a TLS relay, loopback); set
# those of the two builds side by side. A header line names build and round
# before each bench's output.
#
#   bench/compare_builds.sh BUILD_A BUILD_B [ROUNDS [SECONDS]]
#     BUILD_*: release build folders (vxdiag, refservice, bench/splice_floor)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
a=$(readlink -f -- "$1") b=$(readlink -f -- "$2")
rounds=${3:-2} secs=${4:-3}
for build in "$a" "$b"; do
  for f in vxdiag refservice bench/splice_floor; do
    [[ -x $build/$f ]] || { echo "$build/$f is missing" >&2; exit 1; }
  done
done
run() {  # BUILD ROUND
  local build=$1 round=$2
  echo "{\"build\":\"$build\",\"round\":$round,\"bench\":\"proxy\"}"
  "$here/proxy_relay.sh" "$build/vxdiag" "$secs" "$build/bench/splice_floor"
  echo "{\"build\":\"$build\",\"round\":$round,\"bench\":\"tunnel\"}"
  "$here/tunnel_throughput.sh" "$build/vxdiag" "$build/refservice" "$secs"
  echo "{\"build\":\"$build\",\"round\":$round,\"bench\":\"tun\"}"
  "$here/tun_iperf3.sh" "$build/vxdiag" "$secs" 2
}
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    run "$a" "$r"
    run "$b" "$r"
  else
    run "$b" "$r"
    run "$a" "$r"
  fi
done
