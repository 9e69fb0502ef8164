# What the TUN mode scenarios share (sourced, after `set -euo pipefail`):
# entering the sandbox, the failure report, the "physical" namespace at the
# far end of a veth pair, and starting and stopping `vxdiag proxy --tun`.
#
# A scenario sets `vxdiag` before it calls startTun, and `tunDns` (the
# --dns value) if it is not 28.8.8.8:53 (UDP to 8.8.8.8).

tunLib=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")

# tunEnter NAMESERVER CA_ADDRESS SCRIPT ARGS...
# Outside the sandbox: checks root and the tools, makes a work folder with a
# hosts file (localhost, then the lines in $tunHosts), a resolv.conf naming
# NAMESERVER and, unless CA_ADDRESS is empty, a CA and the tunnel server's
# certificate for tunnel.sandbox.test and CA_ADDRESS (work/ca/tunnel.pem).
# Then runs SCRIPT ARGS... --inside WORK inside tests/sandbox/run and a PID
# namespace of its own (every server the scenario starts ends with it). Does
# not return.
tunEnter() {
  local nameserver=$1 caAddress=$2 work tool
  shift 2
  if ((EUID != 0)); then echo "sandbox: needs root; skipping" >&2; exit 77; fi
  for tool in curl kdig nsenter python3; do
    command -v "$tool" >/dev/null || { echo "sandbox: $tool not installed; skipping" >&2; exit 77; }
  done
  work=$(mktemp -d)
  printf '127.0.0.1 localhost\n%s' "${tunHosts-}" >"$work/hosts"
  echo "nameserver $nameserver" >"$work/resolv.conf"
  local ca=()
  if [[ -n $caAddress ]]; then
    "$tunLib/../sandbox/make-ca" "$work/ca" tunnel tunnel.sandbox.test "$caAddress" >/dev/null 2>&1
    ca=(--ca "$work/ca/ca.pem")
  fi
  exec "$tunLib/../sandbox/run" --hosts "$work/hosts" --resolv "$work/resolv.conf" "${ca[@]}" -- \
    unshare -pf --mount-proc "$@" --inside "$work"
}

# tunInside WORK: inside the sandbox (or fails), with WORK removed and the
# client and the capture (`vx`, `cap`) ended at exit, whichever still runs.
tunInside() {
  work=$1
  [[ -n ${VX_SANDBOX_HOST_NETNS-} && $(readlink /proc/self/ns/net) != "$VX_SANDBOX_HOST_NETNS" ]] || {
    echo "not in the sandbox" >&2
    exit 1
  }
  vx= cap=
  trap tunCleanup EXIT
}
tunCleanup() {
  # Either may have ended already; that is no failure of the test.
  [[ -z $vx ]] || kill -TERM "$vx" 2>/dev/null || true
  [[ -z $cap ]] || kill -TERM "$cap" 2>/dev/null || true
  rm -rf -- "$work"
}
fail() {
  echo "FAIL: $*" >&2
  echo "--- vxdiag output:" >&2
  cat "$work/vx.out" >&2 2>/dev/null || true
  tail -n 40 "$work/vx.err" >&2 2>/dev/null || true
  if [[ -e $work/server.err ]]; then
    echo "--- tunnel server:" >&2
    tail -n 20 "$work/server.err" >&2
  fi
  exit 1
}
step() { echo "ok: $*"; }
inphys() { nsenter -t "$phys" -n "$@"; }

# physUp [v6]: the physical side, a namespace (`phys`, its holder's PID)
# behind the veth pair phys0 (here, 10.200.0.2/24) and phys1 (there, the
# router at 10.200.0.1, the default route); with v6 also 2001:db8:200::2 and
# the router at ::1. Its loopback is up.
physUp() {
  unshare -n sleep 3600 &
  phys=$!
  for _ in $(seq 100); do
    [[ $(readlink /proc/$phys/ns/net) != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.02
  done
  ip link add phys0 type veth peer name phys1 netns "$phys"
  ip addr add 10.200.0.2/24 dev phys0
  ip link set phys0 up
  ip route add default via 10.200.0.1
  inphys sh -c 'ip link set lo up; ip addr add 10.200.0.1/24 dev phys1; ip link set phys1 up'
  if [[ ${1-} == v6 ]]; then
    ip -6 addr add 2001:db8:200::2/64 dev phys0 nodad
    ip -6 route add default via 2001:db8:200::1
    inphys ip -6 addr add 2001:db8:200::1/64 dev phys1 nodad
  fi
}

# startTun ARGS...: `vxdiag proxy --tun` on work/data, its output in
# work/vx.out and vx.err, up (`ifname` names the interface) or the test fails.
startTun() {
  : >"$work/vx.out"
  "$vxdiag" proxy --data-dir "$work/data" --dns "${tunDns:-28.8.8.8:53}" --tun "$@" \
    >"$work/vx.out" 2>"$work/vx.err" &
  vx=$!
  for _ in $(seq 300); do
    grep -q '"tun"\|"ok":false' "$work/vx.out" 2>/dev/null && break
    sleep 0.1
  done
  ifname=$(sed -n 's/.*"tun":"\([^"]*\)".*/\1/p' "$work/vx.out")
  [[ -n $ifname ]] || fail "TUN did not come up"
}
# stopTun: SIGTERM; it must end with 0 (23: the leak check found leaks) and
# take its interface with it.
stopTun() {
  kill -TERM "$vx"
  local rc=0
  wait "$vx" || rc=$?
  vx=
  ((rc != 23)) || fail "the leak check found leaks"
  ((rc == 0)) || fail "vxdiag exited with $rc"
  ! ip link show dev "$ifname" >/dev/null 2>&1 || fail "interface still there"
}

# tunnelServer DNS_ADDRESS TUNNEL_ADDRESS [REFSERVICE OPTIONS...]: the
# reference service in the physical namespace (`refservice` names it): DNS
# over UDP at DNS_ADDRESS from work/zone, and the tunnel server on
# TUNNEL_ADDRESS:8443 with the certificate tunEnter made, account u1:tok, its
# trace in work/trace.jsonl. `tunnelPid` is its process; returns once it
# listens.
tunnelServer() {
  local dns=$1 tunnel=$2
  shift 2
  (exec nsenter -t "$phys" -n -- "$refservice" --data "$work/ref" --zone "$work/zone" \
    --dns-udp "$dns" --cert "$work/ca/tunnel.pem" --key "$work/ca/tunnel.key" \
    --tunnel-tls "$tunnel:8443" --tunnel-account u1:tok \
    --tunnel-trace "$work/trace.jsonl" "$@") >"$work/server.out" 2>"$work/server.err" &
  tunnelPid=$!
  for _ in $(seq 100); do
    grep -q tunnel-tls "$work/server.out" && return
    sleep 0.1
  done
  fail "the tunnel server did not start"
}

# startCapture: records what arrives on the physical side's end of the link
# (phys1) until sent is called.
startCapture() {
  rm -f "$work/sniff"
  nsenter -t "$phys" -n python3 "$tunLib/tunnet_sniff.py" phys1 "$work/sniff" &
  cap=$!
  for _ in $(seq 100); do [[ -e $work/sniff ]] && break; sleep 0.05; done
  [[ -e $work/sniff ]] || fail "the capture did not start"
}
# sent: ends the capture and prints "SRC DST PROTO DPORT" of every packet the
# client side sent, once each, neighbour discovery and address probes aside.
sent() {
  sleep 0.3
  kill -TERM "$cap"
  wait "$cap" || true
  cap=
  sort -u "$work/sniff" | grep -v -e '^fe80:' -e '^:: ' -e ' ff02:' || true
}
