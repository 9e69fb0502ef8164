#!/usr/bin/env bash
# Inside the sandbox and its own PID namespace (see account-sandbox.sh):
# starts the reference service and drives vxdiag through the update check,
# logins and the server list, then the login probe test binary.
set -euo pipefail
vxdiag=$1 refservice=$2 lstest=$3 work=$4
api=$work/api client=$work/client
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
# want NAME TEXT PATTERN: TEXT must contain PATTERN.
want() { [[ $2 == *"$3"* ]] || fail "$1: expected '$3' in: $2"; }

# The per-user key lives in the user's home: a private one for this run.
home=$(getent passwd "$(id -u)" | cut -d: -f6)
mount --bind "$work/home" "$home"

# What the reference service serves.
now=$(date +%s)
cat >"$api/accounts.json" <<JSON
[{"user":"alice","password":"pw-alice-Secret","id":"1001","expire":$((now + 30 * 86400)),"username":"Alice",
  "servers":[{"id":"1","name":"Edge","url":"https://srv.voxtera.example:8443","host":"","cdn":"1"},
             {"id":"2","name":"Direct","url":"https://127.0.0.1:8443","host":"srv.voxtera.example","cdn":"2"},
             {"id":"7","name":"Seven","url":"https://s7.sandbox.test:8443","host":"","cdn":"7"},
             {"id":"8","name":"Plain","url":"http://127.0.0.1:8081","host":"srv.voxtera.example","cdn":"8"}]},
 {"user":"bob","password":"pw-bob","id":"1002","expire":$((now + 86400)),"refused":true,
  "servers":[{"id":"2","name":"Direct","url":"https://127.0.0.1:8443","host":"srv.voxtera.example","cdn":"2"}]},
 {"user":"carol","password":"pw-carol","id":"1003","message":"账号已过期,请续费"}]
JSON
printf '{"version":"20.0.99","text":"what changed","url":"https://api.voxtera.example/new"}' \
  >"$api/version/windows_vpn_v.json"
/usr/bin/python3 - "$api" <<'PY'
import json, sys
d = sys.argv[1]
json.dump([[0x01000000, 0x010000ff, 3]], open(d + "/china.4.json", "w"))
json.dump([[str(0x24000000000000000000000000000000), str(0x2400ffffffffffffffffffffffffffff), "9"]],
          open(d + "/china.6.json", "w"))
open(d + "/ipv4.txt", "w").write("".join("104.%d.0.0/16\n" % i for i in range(16, 120)))
PY

# The client: its edge caches hold addresses of the local ranges; the
# discovery name is asked of one public resolver address.
mkdir -p "$client"
for i in 10 11 12 13; do echo "104.16.0.$i,1ms"; done >"$client/ipv4.cache.V4.txt"
for i in 10 11 12 13; do echo "13.35.0.$i,1ms"; done >"$client/cloudfront.ipv4.cache.V4.txt"
echo '{"DohResolvers":["9.9.9.10"]}' >"$client/settings.json"

"$refservice" --data "$api" --zone "$work/zone" --cert "$work/ca/api.pem" --key "$work/ca/api.key" \
  --https 0.0.0.0:443 --tunnel-tls 0.0.0.0:8443 --tunnel-plain 0.0.0.0:8081 --tunnel-strict-alpn \
  >"$work/refservice.out" 2>"$work/refservice.err" &
rs=$!
for _ in $(seq 100); do
  ss -tln | grep -q ':443 ' && ss -tln | grep -q ':8443 ' && ss -tln | grep -q ':8081 ' && break
  sleep 0.1
done

diag() { "$vxdiag" "$@" 2>>"$work/run.log" || true; }

# Update check: the faster source fixes the base; discovery when both fail.
echo '{"api.voxtera.example":{"delay_ms":1500}}' >"$api/host_faults.json"
out=$(diag update --data-dir "$client")
want "mirror first" "$out" '{"base":"https://d1voxtera.cloudfront.net/","version":"20.0.99","newer":true}'
[[ -f $client/ipv4.data ]] && cmp -s "$client/ipv4.data" "$api/ipv4.txt" || fail "ipv4.data not refreshed"
echo '{"d1voxtera.cloudfront.net":{"delay_ms":1500}}' >"$api/host_faults.json"
out=$(diag update --data-dir "$client")
want "api first" "$out" '"base":"https://api.voxtera.example/"'
echo '{"d1voxtera.cloudfront.net":{"status":503},"api.voxtera.example":{"status":503}}' >"$api/host_faults.json"
out=$(diag update --data-dir "$client")
want "discovery" "$out" '{"base":"https://disc.voxtera.example:443/","version":"20.0.99","newer":true}'
rm -f "$api/host_faults.json"
printf '{"version":"20.0.88","text":"","url":""}' >"$api/version/windows_vpn_v.json"
out=$(diag update --data-dir "$client")
want "same version" "$out" '"newer":false'

# Logins.
out=$(diag login --data-dir "$client" alice wrong-password --remember)
want "wrong password" "$out" '{"ok":false,"error":"用户名或密码错误"}'
out=$(diag login --data-dir "$client" carol pw-carol)
want "refused account" "$out" '{"ok":false,"error":"账号已过期,请续费"}'
[[ ! -e $client/user.bin && ! -e $client/user.token ]] || fail "a failed login stored files"
out=$(diag login --data-dir "$client" alice pw-alice-Secret --remember)
want "login" "$out" '"ok":true'
want "login servers" "$out" '"servers":4'
[[ $out =~ \"expire\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9:]{8}\((29|30)天后\)\" ]] || fail "expiry text: $out"
for f in user.bin user.token; do
  [[ $(stat -c %a "$client/$f") == 600 ]] || fail "$f mode $(stat -c %a "$client/$f")"
done
token=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[-1]["token"])' "$api/tokens.json")
[[ -n $token ]] || fail "no token issued"
if grep -rl -e 'pw-alice-Secret' -e "$token" "$client" "$work/run.log" "$home" >/dev/null 2>&1; then
  fail "password or token in clear in: $(grep -rl -e 'pw-alice-Secret' -e "$token" "$client" "$work/run.log" "$home")"
fi

# The server list, its connection times, then the cache once the service is gone.
list=$(diag servers --data-dir "$client")
[[ $(grep -c '"id"' <<<"$list") == 4 ]] || fail "servers: $list"
want "servers" "$list" '{"id":"7","name":"Seven","url":"https://s7.sandbox.test:8443","host":"","cdn":"7"}'
[[ $(stat -c %a "$client/server.cache") == 600 ]] || fail "server.cache mode"
lat=$(diag latency --data-dir "$client")
for id in 1 2 7 8; do
  [[ $lat =~ \{\"id\":\"$id\",\"ms\":[0-9]+\} ]] || fail "latency of $id: $lat"
done

# The login probe of each kind of server (the reference tunnel server's
# /login, answering only in the protocol ALPN chose), from the test binary.
VX_ACCOUNT_WORK=$work "$lstest" || fail "login probe test"

kill "$rs"
wait "$rs" 2>/dev/null || true
cached=$(diag servers --data-dir "$client")
[[ $cached == "$list" ]] || fail "servers from the cache: $cached"

if ((fails)); then
  echo "--- run log" >&2
  tail -n 40 "$work/run.log" >&2
  exit 1
fi
echo "account sandbox: all checks passed"
