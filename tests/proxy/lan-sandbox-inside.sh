#!/usr/bin/env bash
# Inside the sandbox and a PID namespace of its own (see lan-sandbox.sh):
# everything started here ends with this script.
set -uo pipefail
vxdiag=$1 work=$2
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
. "$here/../sandbox/scenario.sh"
peers=$here/lan_peers.py
cd "$work"

# Protected settings are bound to the user's key in the home: a private one.
home=$(getent passwd "$(id -u)" | cut -d: -f6)
mount --bind "$work/home" "$home"

# side NAME IFNAME NEAR FAR: a network namespace behind a veth pair, NEAR/24
# on this side (the proxy's machine), FAR/24 over there; its holder's PID in
# ns[NAME].
declare -A ns
side() {
  unshare -n sleep infinity &
  local pid=$!
  for _ in $(seq 1 100); do
    [[ $(readlink /proc/$pid/ns/net) != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.02
  done
  ip link add "$2" type veth peer name "$2p" netns "$pid"
  ip addr add "$3/24" dev "$2"
  ip link set "$2" up
  nsenter -t "$pid" -n sh -c "ip link set lo up && ip addr add $4/24 dev $2p && ip link set $2p up"
  ns[$1]=$pid
}
# The LAN peer, and a third machine that only the proxy's machine reaches.
side lan vxlan 10.77.0.1 10.77.0.2
side web vxweb 10.78.0.1 10.78.0.2
onlan() { nsenter -t "${ns[lan]}" -n -- "$@"; }

# Services of the proxy's machine: on loopback, on a port like ssh's, and on
# its own addresses (one of them on the other interface, which the LAN peer
# cannot route to). Each accepted connection is logged.
"$peers" serve "$work/local.log" "$work/local.ready" 127.0.0.1:8090=loopback-service \
  127.0.0.1:22=ssh-like 10.77.0.1:8081=own-lan-address 10.78.0.1:8081=own-other-address &
nsenter -t "${ns[web]}" -n -- "$peers" serve "$work/web.log" "$work/web.ready" 10.78.0.2:8080=elsewhere &
for _ in $(seq 1 100); do [[ -e $work/local.ready && -e $work/web.ready ]] && break; sleep 0.05; done
touch "$work/local.log"

# startProxy NAME [SETTINGS_JSON]: vxdiag proxy with its own data folder;
# sets $port. Proxies start one after another and take the next free port.
startProxy() {
  mkdir -p "$work/$1"
  [[ -z ${2-} ]] || printf '%s' "$2" >"$work/$1/settings.json"
  ( exec "$vxdiag" proxy --data-dir "$work/$1" --dns 2127.0.0.1:53 ) >"$work/$1.out" 2>"$work/$1.err" &
  port=$(value_of socks "$work/$1.out" | sed 's/.*://')
  if [[ -z $port ]]; then
    echo "FAIL: proxy $1 did not start"; tail -20 "$work/$1.err"; exit 1
  fi
}

# Runs curl in the LAN peer's namespace (onhost: on the proxy's machine);
# sets $out (body and, with -w, the write-out), $rc and $err.
fetch() { out=$(onlan curl -sS --max-time 10 "$@" 2>"$work/curl.err"); rc=$?; err=$(<"$work/curl.err"); }
onhost() { out=$(curl -sS --max-time 10 "$@" 2>"$work/curl.err"); rc=$?; err=$(<"$work/curl.err"); }
# A SOCKS5 exchange with exact bytes from the LAN peer.
rawsocks() { onlan "$peers" socks "$@"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
# Closed after the success reply: curl sees an empty reply (52) or a reset
# (56); a refused handshake would be 97 (SOCKS5) or a 403 (HTTP).
closed() { [[ $rc == 52 || $rc == 56 ]]; }

check "the LAN peer cannot reach the third machine by itself" \
  test "$(onlan curl -s --max-time 3 -o /dev/null -w '%{http_code}' http://10.78.0.2:8080/)" = 000

# ---- Proxy A: no credentials, LAN allowed (the defaults) ----
startProxy open
pa=$port
A=10.77.0.1:$pa
echo "proxy A at $A"

for dest in 127.0.0.1:8090 127.0.0.1:22 10.77.0.1:8081 10.78.0.1:8081 0.0.0.0:8090; do
  fetch --socks5 "$A" "http://$dest/"
  check "SOCKS5 to $dest refused (curl rc $rc: $err)" test "$rc" -eq 97
  reply=$(field "$(rawsocks "$A" "$dest")" reply)
  check "SOCKS5 to $dest: reply 02 before any connection ($reply)" test "$reply" = 05020001000000000000
  fetch -o /dev/null -w '%{http_code}' -x "http://$A" "http://$dest/"
  check "HTTP proxy to $dest: 403 ($out)" test "$out" = 403
  fetch -o /dev/null -w '%{http_connect}' -p -x "http://$A" "http://$dest/"
  check "CONNECT to $dest: 403 ($out, rc $rc)" test "$out" = 403
done
fetch -o /dev/null -w '%{http_code}' -x "http://$A" "http://[::1]:8090/"
check "HTTP proxy to [::1]: 403 ($out)" test "$out" = 403

for dest in loop.lan.test:8090 self.lan.test:8081 other-self.lan.test:8081 localhost:22; do
  fetch --socks5-hostname "$A" "http://$dest/"
  check "SOCKS5 name $dest: closed when resolved (rc $rc: $err)" closed
  fetch -p -x "http://$A" "http://$dest/"
  check "CONNECT name $dest: closed when resolved (rc $rc: $err)" closed
  fetch -o /dev/null -w '%{http_code}' -x "http://$A" "http://$dest/"
  check "HTTP proxy name $dest: 502 ($out)" test "$out" = 502
done
check "nothing reached the proxy machine's own services" test ! -s "$work/local.log"
check "refusals logged" grep -q 'proxy refused:10.77.0.2:[0-9]* -> 127.0.0.1:22 is this machine' "$work/open.err"
check "names refused when resolved logged" \
  grep -q 'proxy refused:10.77.0.2:[0-9]* -> loop.lan.test:8090 resolves to this machine' "$work/open.err"

for via in "--socks5 $A" "--socks5-hostname $A" "-x http://$A" "-p -x http://$A"; do
  # shellcheck disable=SC2086
  fetch $via http://web.lan.test:8080/
  check "served elsewhere ($via: rc $rc)" test "$out" = elsewhere
done
fetch --socks5 "$A" http://10.78.0.2:8080/
check "served elsewhere by address" test "$out" = elsewhere

# Clients on the proxy's machine keep reaching its services: from loopback
# and from one of its own addresses.
onhost --socks5 "127.0.0.1:$pa" http://127.0.0.1:8090/
check "loopback client reaches a loopback service" test "$out" = loopback-service
onhost -x "http://127.0.0.1:$pa" http://self.lan.test:8081/
check "loopback client reaches the own address by name" test "$out" = own-lan-address
onhost --interface 10.77.0.1 --socks5 "$A" http://127.0.0.1:8090/
check "client on this machine's LAN address reaches loopback" test "$out" = loopback-service

# At most 256 connections at once from one address; loopback is not held up.
# The relays above end up to a second (the close wait) after their clients.
sleep 1.5
onlan "$peers" hold "$A" 256 "$work/held" "$work/release" >"$work/hold.json" &
holder=$!
for _ in $(seq 1 200); do [[ -e $work/held ]] && break; sleep 0.05; done
onhost --socks5-hostname "127.0.0.1:$pa" http://web.lan.test:8080/
check "loopback client served while a LAN peer is at its limit" test "$out" = elsewhere
touch "$work/release"
wait "$holder"
held=$(<"$work/hold.json")
check "the 257th connection of one address closed at accept ($held)" test "$(field "$held" extra_closed)" = True
check "256 connections held ($held)" test "$(field "$held" held_open)" = 256
check "served again once they ended ($held)" test "$(field "$held" after_release)" = 0500
check "limit logged" grep -q 'proxy connection limit (per address): closed 1 at accept, the last from 10.77.0.2' "$work/open.err"

# ---- Proxy B: ProxyUser and ProxyPassword in the clear ----
secret=Open-Sesame-42
startProxy auth "{\"ProxyUser\":\"lanuser\",\"ProxyPassword\":\"$secret\"}"
B=10.77.0.1:$port
echo "proxy B at $B"
fetch --socks5 "$B" http://web.lan.test:8080/
check "SOCKS5 without credentials refused (rc $rc: $err)" test "$rc" -eq 97
check "SOCKS5 offering no authentication: no acceptable method" \
  test "$(field "$(rawsocks "$B" 10.78.0.2:8080)" method)" = 05ff
r=$(rawsocks "$B" 10.78.0.2:8080 --methods 0,2 --auth lanuser:wrong)
check "SOCKS5 wrong password: status 01 ($r)" test "$(field "$r" method)/$(field "$r" auth)" = 0502/0101
r=$(rawsocks "$B" 10.78.0.2:8080 --methods 0,2 --auth lanuser:$secret)
check "SOCKS5 right credentials: success ($r)" test "$(field "$r" auth)/$(field "$r" reply)" = 0100/050000010a4e00021f90
for user in lanuser:wrong nobody:$secret; do
  fetch --socks5 "$user@$B" http://web.lan.test:8080/
  check "SOCKS5 $user refused (rc $rc)" test "$rc" -eq 97
  fetch -o /dev/null -w '%{http_code}' --proxy-user "$user" -x "http://$B" http://web.lan.test:8080/
  check "HTTP proxy $user: 407 ($out)" test "$out" = 407
done
fetch -D - -o /dev/null -x "http://$B" http://web.lan.test:8080/
check "HTTP without credentials: 407 asking for Basic" grep -q '^HTTP/1.1 407' <<<"$out"
check "  with the realm" grep -q '^Proxy-Authenticate: Basic realm="voxtera"' <<<"$out"
fetch -o /dev/null -w '%{http_connect}' -p -x "http://$B" http://web.lan.test:8080/
check "CONNECT without credentials: 407 ($out)" test "$out" = 407
for via in "--socks5 lanuser:$secret@$B" "--socks5-hostname lanuser:$secret@$B" \
  "--proxy-user lanuser:$secret -x http://$B" "--proxy-user lanuser:$secret -p -x http://$B"; do
  # shellcheck disable=SC2086
  fetch $via http://web.lan.test:8080/
  check "right credentials served (${via%% *}: rc $rc)" test "$out" = elsewhere
done
fetch -o /dev/null -w '%{http_code}' --proxy-user "lanuser:$secret" -x "http://$B" http://127.0.0.1:8090/
check "logged in, the machine's loopback stays out of reach ($out)" test "$out" = 403
onhost --socks5 "127.0.0.1:$port" http://web.lan.test:8080/
check "loopback client without credentials (SOCKS5)" test "$out" = elsewhere
onhost -x "http://127.0.0.1:$port" http://web.lan.test:8080/
check "loopback client without credentials (HTTP)" test "$out" = elsewhere
check "failed logins logged" grep -q 'proxy auth: 10.77.0.2:[0-9]* wrong username or password' "$work/auth.err"
check "the password is never logged" test "$(grep -c -- "$secret" "$work/auth.err")" -eq 0

# ---- Proxy C: the password protected for this user ----
secret=Prot-Pass-7
printf '%s\n' "$secret" | "$vxdiag" protect --purpose ProxyPassword >"$work/protect.out"
sealed=$(value_of value "$work/protect.out")
check "protected value made" test "${sealed:0:5}" = vxp1:
startProxy sealed "{\"ProxyUser\":\"lanuser\",\"ProxyPassword\":\"$sealed\"}"
C=10.77.0.1:$port
before=$(sha256sum <"$work/sealed/settings.json")
fetch --socks5 "lanuser:$secret@$C" http://web.lan.test:8080/
check "protected password: SOCKS5 served" test "$out" = elsewhere
fetch --proxy-user "lanuser:$secret" -x "http://$C" http://web.lan.test:8080/
check "protected password: HTTP served" test "$out" = elsewhere
r=$(rawsocks "$C" 10.78.0.2:8080 --methods 2 --auth "lanuser:$sealed")
check "the stored text is not the password ($r)" test "$(field "$r" auth)" = 0101
check "settings.json left as written" test "$(sha256sum <"$work/sealed/settings.json")" = "$before"
check "the protected password is never logged" test "$(grep -c -- "$secret" "$work/sealed.err")" -eq 0

# ---- Proxy D: a protected value that does not decrypt (made for another
# place): every client outside loopback is refused ----
printf '%s\n' "$secret" | "$vxdiag" protect --purpose elsewhere >"$work/protect2.out"
startProxy broken "{\"ProxyUser\":\"lanuser\",\"ProxyPassword\":\"$(value_of value "$work/protect2.out")\"}"
fetch --socks5 "lanuser:$secret@10.77.0.1:$port" http://web.lan.test:8080/
check "undecryptable password: LAN refused (rc $rc)" test "$rc" -eq 97
onhost --socks5 "127.0.0.1:$port" http://web.lan.test:8080/
check "undecryptable password: loopback served" test "$out" = elsewhere
check "undecryptable password logged" grep -q 'ProxyPassword does not decrypt' "$work/broken.err"

# ---- Proxy E: AllowLan false ----
startProxy loopback '{"AllowLan":false}'
check "AllowLan false listens on loopback ($(cat "$work/loopback.out"))" \
  grep -q '"socks":"127.0.0.1:' "$work/loopback.out"
fetch --socks5 "10.77.0.1:$port" http://web.lan.test:8080/
check "AllowLan false: the LAN peer cannot connect (rc $rc)" test "$rc" -eq 7
onhost --socks5 "127.0.0.1:$port" http://web.lan.test:8080/
check "AllowLan false: loopback served" test "$out" = elsewhere

if ((fails)); then
  for f in open auth sealed broken loopback; do echo "--- $f stderr"; tail -15 "$work/$f.err"; done
fi
scenario_finish
