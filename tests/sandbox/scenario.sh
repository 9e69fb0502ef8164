# Shell helpers for scenario scripts that run in the sandbox; source it.
#
# Outer script (before tests/sandbox/run):
#   scenario_require TOOL...   exit 77 (skipped) unless root and every TOOL is there
#   scenario_workdir DIR       empties DIR, makes DIR/client, prints DIR's full path
# Inside the sandbox:
#   pass, fail, check          results; $fails counts the failures
#   scenario_finish            prints the count; exits 1 on any failure
#   value_of KEY FILE          waits for a JSON line with KEY in FILE, prints its value
#   far_namespace NEAR FAR     a second network namespace behind a veth pair
#                              (NEAR/24 on this side, FAR/24 and loopback on the far
#                              side); sets $far to its holder's PID; run commands there
#                              with onfar

scenario_require() {
  if ((EUID != 0)); then echo "sandbox: needs root; skipping" >&2; exit 77; fi
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "sandbox: $tool not installed; skipping" >&2; exit 77; }
  done
}

scenario_workdir() {
  rm -rf -- "$1"
  mkdir -p -- "$1/client"
  readlink -f -- "$1"
}

fails=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
scenario_finish() {
  echo "failures: $fails"
  exit $((fails ? 1 : 0))
}

value_of() {
  local key=$1 file=$2 i
  for i in $(seq 1 200); do
    if grep -q "\"$key\"" "$file" 2>/dev/null; then
      grep -o "\"$key\":\"[^\"]*\"" "$file" | head -1 | cut -d'"' -f4
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# The holder sleeps in the new namespace; the PID namespace of the scenario
# ends it with the script.
far_namespace() {
  local near=$1 farAddr=$2
  unshare -n sleep infinity &
  far=$!
  for _ in $(seq 1 100); do
    [[ $(readlink /proc/$far/ns/net) != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.02
  done
  ip link add vxnear type veth peer name vxfar netns "$far"
  ip addr add "$near/24" dev vxnear
  ip link set vxnear up
  nsenter -t "$far" -n sh -c "ip link set lo up && ip addr add $farAddr/24 dev vxfar && ip link set vxfar up"
}
onfar() { nsenter -t "$far" -n -- "$@"; }
