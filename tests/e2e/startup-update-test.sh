#!/usr/bin/env bash
# The client's whole start-up against the demo service in the sandbox: the
# update check fixes the API host and loads the service's domestic list before
# the proxy port opens, so a domestic host is reached directly and a foreign
# one through the tunnel; a newer version is offered on the page (No: login
# follows; Yes: the file is saved beside the executable and the client ends
# with status 0); with the version file unreachable the check fails and the
# domestic list an earlier run saved is used.
# Usage: startup-update-test.sh VOXTERA REFSERVICE
set -euo pipefail
client=$(readlink -f -- "$1")
ref=$(readlink -f -- "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
((EUID == 0)) || { echo "needs root (network namespaces)"; exit 77; }
command -v chromium >/dev/null || { echo "chromium is not installed"; exit 77; }
/usr/bin/python3 -c 'import websocket' 2>/dev/null || { echo "python3-websocket is not installed"; exit 77; }
# shellcheck source=service.sh
. "$here/service.sh"
work=$(mktemp -d /tmp/vx-startup-update.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
service_prepare "$root" "$client" "$work"
# A newer version, and its file.
mkdir -p "$work/api/version" "$work/api/files"
head -c 3000000 /dev/urandom >"$work/api/files/voxtera-20.0.100.bin"
cat >"$work/api/version/windows_vpn_v.json" <<'JSON'
{"version":"20.0.100","text":"修复 %d 和 %s","url":"https://api.voxtera.example/files/voxtera-20.0.100.bin"}
JSON
exec "$root/tests/sandbox/run" "${service_sandbox[@]}" -- unshare -pf --mount-proc bash -c '
  set -uo pipefail
  here=$1 ref=$2 work=$3
  . "$here/service.sh"
  pids=()
  cleanup() { kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; }
  trap cleanup EXIT
  say() { printf "== %s\n" "$*"; }
  fail() {
    echo "FAIL: $*"
    echo "--- run.log"; grep -v failCount "$work/client/clientdata/run.log" | tail -40
    echo "--- stdout"; tail -20 "$work/client/out.txt"
    echo "--- stderr"; tail -20 "$work/client/err.txt"
    exit 1
  }
  service_start "$ref" "$work" || { echo "$service_error"; exit 1; }
  start_client() {
    cd "$work/client"
    umask 022
    : >out.txt
    ASAN_OPTIONS=detect_leaks=0 env -u DISPLAY -u WAYLAND_DISPLAY ./voxtera >out.txt 2>err.txt &
    client=$!
    pids+=("$client")
    for _ in $(seq 300); do grep -q "^page: " out.txt && break; sleep 0.1; done
    url=$(sed -n "s/^page: //p" out.txt | head -1)
    [[ -n $url ]] || fail "no page address on the client output"
  }
  stop_client() {
    kill -TERM "$client"
    wait "$client" || fail "the client ended with status $?"
  }
  browse() { PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/flows_browser.py" "$url" "$work/client/clientdata" "$@"; }
  # Streams the tunnel servers were asked for, by destination (a pattern).
  opens() { cat "$work"/trace7.jsonl "$work"/trace8.jsonl 2>/dev/null | grep -cE "\"dest\":\"($1)" || true; }

  # A fetch of the domestic host through the SOCKS5 port that must go direct:
  # the host sees only the client physical address, and no tunnel opened a
  # stream to it.
  domestic_direct() {  # what
    : >"$work/domestic.log"
    local before body
    before=$(opens "203\\.0\\.113\\.80|www\\.qq\\.com")
    body=$(curl -sS -m 20 --socks5-hostname 127.0.0.1:1080 http://www.qq.com/ 2>&1) ||
      fail "$1: curl: $body"
    [[ $body == "This page is domestic." ]] || fail "$1: unexpected answer: $body"
    [[ $(sort -u "$work/domestic.log") == 10.200.0.2 ]] ||
      fail "$1: the domestic host saw $(tr "\n" " " <"$work/domestic.log")"
    [[ $(opens "203\\.0\\.113\\.80|www\\.qq\\.com") == "$before" ]] || fail "$1: a tunnel carried the domestic host"
    echo "  $1: www.qq.com served directly (the host saw 10.200.0.2 only; no tunnel stream)"
  }
  foreign_tunnelled() {  # what
    local before body
    before=$(opens "192\\.0\\.2\\.80")
    body=$(curl -sS -m 20 --socks5-hostname 127.0.0.1:1080 http://192.0.2.80/ 2>&1) ||
      fail "$1: curl: $body"
    [[ $body == "This page exists only behind the tunnel." ]] || fail "$1: unexpected answer: $body"
    (( $(opens "192\\.0\\.2\\.80") > before )) || fail "$1: no tunnel stream to the foreign host"
    echo "  $1: 192.0.2.80 served through the tunnel"
  }

  say "a newer version, answered No: login follows; the domestic list routes"
  start_client
  browse update:no load login || fail "the page flow"
  grep -q " HOST:https://" "$work/client/clientdata/run.log" || fail "no API host fixed"
  [[ -s $work/client/clientdata/china.4.json ]] || fail "the domestic list was not saved"
  domestic_direct "IP mode"
  foreign_tunnelled "IP mode"
  browse mode:smart || fail "the mode button"
  domestic_direct "smart mode"
  foreign_tunnelled "smart mode"
  stop_client
  # Started under umask 022, over files made 0644 before: the data folder
  # and everything in it belong to the user alone.
  loose=$(find "$work/client/clientdata" -maxdepth 1 -type f ! -perm 600 -printf "%f:%m ")
  [[ -z $loose ]] || fail "files readable by others: $loose"
  [[ $(stat -c %a "$work/client/clientdata") == 700 ]] || fail "the data folder is not 700"
  grep -qF "$(cat "$work/client/clientdata/page.key")" "$work/client/clientdata/run.log" &&
    fail "the page key is in the run log"
  echo "  data folder 700, $(ls "$work/client/clientdata" | wc -l) files all 600; the page key only in page.key"

  say "the version file unreachable: the check fails, the saved list is used"
  printf "%s\n" "{\"api.voxtera.example\":{\"status\":503,\"path\":\"/version/\"},\
\"d1voxtera.cloudfront.net\":{\"status\":503,\"path\":\"/version/\"}}" >"$work/api/host_faults.json"
  start_client
  browse panel:检查更新失败... autologin || fail "the page flow"
  grep -q "domestic lists saved by an earlier run: 20 IPv4 rows" "$work/client/clientdata/run.log" ||
    fail "the saved domestic list was not loaded"
  grep -q " HOST:" "$work/client/clientdata/run.log" && fail "an API host was fixed"
  domestic_direct "after a failed check"
  foreign_tunnelled "after a failed check"
  stop_client
  rm "$work/api/host_faults.json"

  say "a newer version, answered Yes: saved beside the executable, the client ends"
  start_client
  browse update:yes || fail "the page flow"
  wait "$client" || fail "the client ended with status $? after saving the update"
  saved=$work/client/voxtera-20.0.100.bin
  [[ -f $saved ]] || fail "no file at $saved"
  [[ $(stat -c %a "$saved") == 644 ]] || fail "the file has mode $(stat -c %a "$saved")"
  [[ $(sha256sum <"$saved") == $(sha256sum <"$work/api/files/voxtera-20.0.100.bin") ]] ||
    fail "the saved file differs from the served one"
  ls -A "$work/client" | grep -q "\.part$" && fail "a partial download was left"
  grep -q "^提示: 下载成功 保存到:$saved" "$work/client/out.txt" || fail "the output names no path"
  echo "  saved $(stat -c %s "$saved") bytes, mode 644, the same digest as served; exit status 0"
  echo PASS
' bash "$here" "$ref" "$work"
