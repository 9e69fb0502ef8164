# The demo service in the sandboxed Internet, shared by scripts/demo and the
# whole-client window tests (bash; sourced).
#
# Outside the sandbox:
#   service_prepare ROOT CLIENT_BIN WORK   certificates, the demo account, the
#                                          client's data directory in WORK/client
#   "$ROOT/tests/sandbox/run" "${service_sandbox[@]}" -- COMMAND...
# Inside it (in a PID namespace of the caller's own):
#   service_start REF_BIN WORK             the far namespace with the page and
#                                          the tunnel servers, and the API host;
#                                          appends to the caller's pids array;
#                                          on failure returns 1 with
#                                          $service_error set
#   service_far                            the far namespace's process (nsenter -t)
#   service_tunnel_args=(...)              set before service_start: more options
#                                          for both tunnel servers (--tunnel-map)
#
# The demo account is "demo" / "demo-password"; its servers are "7" (TLS, at
# 198.51.100.7), "8" (plain TCP, at 198.51.100.8) and "9" (down: nothing
# listens at 198.51.100.9); the page at
# http://192.0.2.80/ is reachable only through them. The service's domestic
# list holds 203.0.113.0/24: http://www.qq.com/ (203.0.113.80, on the far
# side too) is reachable directly and through the tunnels, answers after 1.5 s
# and writes each peer's address to WORK/domestic.log (the client's physical
# address is 10.200.0.2).

service_prepare() {
  local root=$1 client_bin=$2 work=$3
  "$root/tests/sandbox/make-ca" "$work/ca" api api.voxtera.example d1voxtera.cloudfront.net 127.0.0.1 \
    223.5.5.5 1.12.12.12 >/dev/null
  "$root/tests/sandbox/make-ca" "$work/ca" tunnel tunnel7.demo.example 198.51.100.7 \
    tunnel8.demo.example 198.51.100.8 >/dev/null
  mkdir -p "$work/api" "$work/client/clientdata" "$work/page"
  cat >"$work/api/accounts.json" <<'JSON'
[{"user":"demo","password":"demo-password","id":"1001","expire":4102444800,"username":"Demo user",
  "message":"","server_message":"",
  "servers":[{"id":"7","name":"Demo TLS server","url":"https://198.51.100.7:443","host":"tunnel7.demo.example","cdn":"7"},
             {"id":"8","name":"Demo TCP server","url":"http://198.51.100.8:80","host":"tunnel8.demo.example","cdn":"8"},
             {"id":"9","name":"Demo server that is down","url":"https://198.51.100.9:443","host":"tunnel9.demo.example","cdn":"7"}]}]
JSON
  # The public resolvers' answers (DNS over HTTPS from the same service).
  printf 'www.qq.com A 203.0.113.80\napi.voxtera.example A 104.16.0.10\n' >"$work/api/zone"
  echo "This page exists only behind the tunnel." >"$work/page/index.html"
  # The domestic list in its download form: [first, last, class] rows (20 at
  # least), 203.0.113.0/24 among them.
  /usr/bin/python3 -c 'import json,sys
rows = [[(1 << 24) + i * 256, (1 << 24) + i * 256 + 255, 0] for i in range(19)]
rows.append([(203 << 24) + (0 << 16) + (113 << 8), (203 << 24) + (113 << 8) + 255, 0])
json.dump(rows, open(sys.argv[1], "w"))' "$work/api/china.4.json"
  for i in 10 11 12 13; do echo "104.16.0.$i,1ms"; done >"$work/client/clientdata/ipv4.cache.V4.txt"
  for i in 10 11 12 13; do echo "13.35.0.$i,1ms"; done >"$work/client/clientdata/cloudfront.ipv4.cache.V4.txt"
  printf '{"ApiBaseUrl":"https://api.voxtera.example/","SupportEmail":"support@demo.example"}\n' \
    >"$work/client/clientdata/settings.json"
  cp "$client_bin" "$work/client/voxtera"
  service_sandbox=(--local 104.16.0.0/24 --local 13.35.0.0/24
    --local 223.5.5.5/32 --local 1.12.12.12/32 --ca "$work/ca/ca.pem")
}

service_start() {
  local ref_bin=$1 work=$2
  unshare -n sleep 3600 &
  _service_far=$!
  pids+=("$_service_far")
  sleep 0.2
  ip link add vxdemo0 type veth peer name vxdemo1 netns "$_service_far"
  ip addr add 10.200.0.2/24 dev vxdemo0
  ip link set vxdemo0 up
  ip route add default via 10.200.0.1
  nsenter -t "$_service_far" -n sh -c '
    ip link set lo up
    ip addr add 10.200.0.1/24 dev vxdemo1
    ip link set vxdemo1 up
    # 198.51.100.9 is the server that is down: nothing listens there.
    for a in 198.51.100.7 198.51.100.8 198.51.100.9 192.0.2.80 203.0.113.80; do ip addr add $a/32 dev lo; done
    # The page answers the far side itself only: nothing from the client side
    # reaches 192.0.2.80 except through a tunnel server.
    ip rule add pref 10 iif vxdemo1 to 192.0.2.80 prohibit
    ip rule add pref 100 lookup local
    ip rule del pref 0'
  nsenter -t "$_service_far" -n /usr/bin/python3 -m http.server --bind 192.0.2.80 80 --directory "$work/page" >/dev/null 2>&1 &
  pids+=("$!")
  nsenter -t "$_service_far" -n /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/domestic_page.py" \
    203.0.113.80 80 1.5 "$work/domestic.log" >/dev/null 2>&1 &
  pids+=("$!")
  # The reference service: its API host on the edge addresses (this side), and
  # its tunnel listeners of kinds "7" (TLS) and "8" (plain TCP) on the far side.
  # They share the data directory, so the tunnels accept the session tokens the
  # API host's logins issued. Each kind keeps a trace of its sessions.
  "$ref_bin" --data "$work/api" --cert "$work/ca/api.pem" --key "$work/ca/api.key" \
    --zone "$work/api/zone" --https 0.0.0.0:443 >"$work/refservice.out" 2>"$work/refservice.err" &
  pids+=("$!")
  _service_tunnel "$ref_bin" "$work" 7 --tunnel-tls 198.51.100.7:443
  _service_tunnel "$ref_bin" "$work" 8 --tunnel-plain 198.51.100.8:80
  for _ in $(seq 100); do _service_ready "$work" && break; sleep 0.1; done
  if ! _service_ready "$work"; then
    service_error="the reference service did not start: $(cat "$work"/refservice.err "$work"/tunnel*.err)"
    return 1
  fi
}

service_far() { echo "$_service_far"; }
service_tunnel_args=()

_service_tunnel() {  # ref_bin, work, kind, listener option, address
  nsenter -t "$_service_far" -n "$1" --data "$2/api" --cert "$2/ca/tunnel.pem" --key "$2/ca/tunnel.key" \
    "$4" "$5" --tunnel-allow 192.0.2.80 --tunnel-allow 203.0.113.80 --tunnel-trace "$2/trace$3.jsonl" \
    "${service_tunnel_args[@]}" \
    >"$2/tunnel$3.out" 2>"$2/tunnel$3.err" &
  pids+=("$!")
}

_service_ready() {
  { grep -q '"https"' "$1/refservice.out" && grep -q '"tunnel-tls"' "$1/tunnel7.out" &&
    grep -q '"tunnel-plain"' "$1/tunnel8.out"; } 2>/dev/null
}
