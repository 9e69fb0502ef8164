# Shared by the bench scripts: sourced after $work, $vxdiag and the pids
# array are set.

# Waits until something listens on 127.0.0.1:PORT.
waitPort() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# `vxdiag tun relay` with the given options, up and routing; sets $relay.
relay=
startRelay() {
  "$vxdiag" tun relay "$@" >"$work/vx.out" 2>&1 &
  relay=$!
  pids+=("$relay")
  for _ in $(seq 50); do
    grep -q '"ok":true' "$work/vx.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '"ok":true' "$work/vx.out" || { cat "$work/vx.out" >&2; exit 1; }
  sleep 0.3
}
stopRelay() {
  kill -TERM "$relay"
  wait "$relay" || true
}
