# TUN mode in a desktop session that ends (bash; sourced by tests that run
# the client in the sandbox with the demo service of service.sh and a display
# of display.sh).
#
#   tun_session_up DATA_DIR EXE -- COMMAND...
#       starts COMMAND in the background (it starts EXE's watchdog), clicks
#       "开始加载" in its window, waits for the worker to bring TUN mode up and carries a curl to the direct page
#       (203.0.113.80) through the interface, run by "${tun_as[@]}" (a
#       command prefix such as runuser; none by default); sets tun_if, tun_watchdog,
#       tun_worker, tun_command (the background job)
#   tun_session_end DATA_DIR HOW
#       ends the client as a session end would (HOW: watchdog, session or
#       display; see tun-sigterm-test.sh) and checks what it leaves behind
#   tun_session_case CLIENT_DIR HOW
#       both, for the portable client in CLIENT_DIR started by root
#
tun_as=()
_tun_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The client's routing numbers: the policy rules at priorities 30320-30323
# and the default route in table 30324 (capture/native_tun.h).

_tun_fail() {
  echo "FAIL: $*" >&2
  [ -n "${_tun_data:-}" ] && { echo "--- run.log"; grep -v failCount "$_tun_data/run.log" | tail -n 30; }
  return 1
}

_tun_left() {  # what of TUN mode is still there, one line per kind
  ip -o link show | grep -o 'voxtera[^:@ ]*' | sed 's/^/interface /'
  { ip -4 rule show; ip -6 rule show; } | grep -E '^3032[0-3]:' | sed 's/^/rule /'
  { ip -4 route show table 30324; ip -6 route show table 30324; } 2>/dev/null | sed 's/^/route /'
  return 0
}

_tun_tx() {  # packets the system handed to the interface (its /sys is the host's)
  ip -j -s link show dev "$1" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["stats64"]["tx"]["packets"])'
}

tun_session_up() {
  _tun_data=$1
  local exe=$2
  shift 3
  [ -z "$(_tun_left)" ] || { _tun_fail "left from before: $(_tun_left)"; return 1; }
  "$@" &
  tun_command=$!
  /usr/bin/python3 "$_tun_here/begin_load.py" || { _tun_fail "the start-up did not begin"; return 1; }
  tun_if=
  for _ in $(seq 600); do
    tun_if=$(ip -o link show | grep -o 'voxtera[^:@ ]*' | head -1)
    [ -n "$tun_if" ] && ip -4 rule show | grep -q '^30323:' && break
    kill -0 "$tun_command" 2>/dev/null || { _tun_fail "the client ended before TUN mode was up"; return 1; }
    sleep 0.1
  done
  [ -n "$tun_if" ] || { _tun_fail "TUN mode did not come up"; return 1; }
  tun_watchdog=$(pgrep -f "^$exe\$" | head -1)
  tun_worker=$(pgrep -f "^$exe main-process" | head -1)
  [ -n "$tun_watchdog" ] && [ -n "$tun_worker" ] || { _tun_fail "no watchdog or worker"; return 1; }
  local via
  via=$(ip -o route get 203.0.113.80)
  grep -q " dev $tun_if " <<<"$via" || { _tun_fail "the page is not routed through $tun_if: $via"; return 1; }
  local before after body
  before=$(_tun_tx "$tun_if")
  body=$("${tun_as[@]}" curl -s -m 20 http://203.0.113.80/) || { _tun_fail "curl through $tun_if"; return 1; }
  after=$(_tun_tx "$tun_if")
  [ -n "$body" ] || { _tun_fail "empty page through $tun_if"; return 1; }
  ((after - before >= 3)) || { _tun_fail "$tun_if carried $((after - before)) packets for the curl"; return 1; }
  echo "TUN mode up: $tun_if; curl through it ($((after - before)) packets); $(_tun_left | grep -c '^rule') rules"
}

tun_session_end() {
  local data=$1 how=$2
  case $how in
    watchdog) kill -TERM "$tun_watchdog" ;;
    session) kill -TERM "$tun_watchdog" "$tun_worker" ;;
    display)
      kill -TERM "$_xvfb"
      wait "$_xvfb" 2>/dev/null
      sleep 0.5
      kill -TERM "$tun_watchdog" "$tun_worker" 2>/dev/null
      ;;
    *) _tun_fail "unknown way to end: $how"; return 1 ;;
  esac
  local status=0
  for _ in $(seq 100); do
    kill -0 "$tun_watchdog" 2>/dev/null || kill -0 "$tun_worker" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$tun_watchdog" 2>/dev/null || kill -0 "$tun_worker" 2>/dev/null; then
    kill -KILL "$tun_watchdog" "$tun_worker" 2>/dev/null
    _tun_fail "the client did not end within 10 s of the $how end"
    return 1
  fi
  wait "$tun_command" || status=$?
  local left
  left=$(_tun_left)
  [ -z "$left" ] || { _tun_fail "left after the $how end: $left"; return 1; }
  ls "$data" | grep -qE '^[0-9]{8}_[0-9]{6}\.log$' && { _tun_fail "crash log left: $(ls "$data")"; return 1; }
  [ "$status" -eq 0 ] || { _tun_fail "exit status $status after the $how end"; return 1; }
  echo "$how end: status 0, no interface, rule or route left, no crash log"
}

tun_session_case() {
  local dir=$1 how=$2
  tun_session_up "$dir/clientdata" "$dir/voxtera" -- \
    bash -c 'cd "$1" && exec "$1/voxtera" >>out.txt 2>>err.txt' bash "$dir" || return 1
  tun_session_end "$dir/clientdata" "$how"
}
