# Sourced by window tests that run inside the sandbox's PID namespace: a bare
# virtual display and a private session bus (xvfb-run hangs inside
# `unshare -pf`).
#
#   start_display DIR    # sets DISPLAY, DBUS_SESSION_BUS_ADDRESS; files in DIR
#   stop_display         # ends both and waits, so no lock file stays behind

start_display() {
  _display_dir=$1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$_display_dir/display" >"$_display_dir/xvfb.log" 2>&1 &
  _xvfb=$!
  _i=0
  until [ -s "$_display_dir/display" ]; do
    _i=$((_i + 1))
    [ $_i -lt 100 ] || { echo "Xvfb did not start"; cat "$_display_dir/xvfb.log"; return 1; }
    sleep 0.1
  done
  DISPLAY=:$(cat "$_display_dir/display")
  dbus-daemon --session --nofork --nopidfile --print-address=3 \
    3>"$_display_dir/bus" >"$_display_dir/dbus.log" 2>&1 &
  _dbus=$!
  _i=0
  until [ -s "$_display_dir/bus" ]; do
    _i=$((_i + 1))
    [ $_i -lt 100 ] || { echo "dbus-daemon did not start"; cat "$_display_dir/dbus.log"; return 1; }
    sleep 0.1
  done
  DBUS_SESSION_BUS_ADDRESS=$(head -1 "$_display_dir/bus")
  # The accessibility bus would be started on demand and outlive nothing
  # useful here.
  NO_AT_BRIDGE=1
  export DISPLAY DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE
}

stop_display() {
  kill -TERM "$_dbus" "$_xvfb" 2>/dev/null
  wait "$_dbus" "$_xvfb" 2>/dev/null
  return 0
}
