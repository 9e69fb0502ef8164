#!/usr/bin/env bash
# Checks make-ca with openssl itself: the leaf chains to the CA, carries the
# requested names and addresses (and no others), is for servers only, and a
# second run keeps the CA.
#
#   make-ca-test.sh WORKDIR
set -euo pipefail

(($# == 1)) || { echo "usage: make-ca-test.sh WORKDIR" >&2; exit 2; }
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
work=$1
rm -rf -- "$work"
mkdir -p -- "$work"
dir=$work/ca other=$work/other

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# verify WANT(ok|fail) CAFILE CERT [openssl verify options...]
verify() {
  local want=$1 cafile=$2 cert=$3
  shift 3
  local got=fail
  openssl verify -CAfile "$cafile" -purpose sslserver "$@" "$cert" >/dev/null 2>&1 && got=ok
  [[ $got == "$want" ]] || fail "verify $* $(basename "$cert") against $cafile: $got, want $want"
}

"$here/make-ca" "$dir" 2>/dev/null
"$here/make-ca" "$dir" edge edge.sandbox.test 104.16.5.7 2606:4700::6810:507 '*.cdn.test' 2>/dev/null
"$here/make-ca" "$other" 2>/dev/null

for f in ca.pem ca.key edge.pem edge.key; do
  [[ -s $dir/$f ]] || fail "$f missing"
done

# The CA.
grep -q 'CA:TRUE' <<<"$(openssl x509 -in "$dir/ca.pem" -noout -ext basicConstraints)" ||
  fail "ca.pem is not a CA"
openssl verify -CAfile "$dir/ca.pem" "$dir/ca.pem" >/dev/null 2>&1 || fail "ca.pem is not self-signed"
if ! openssl x509 -in "$dir/ca.pem" -noout -checkend $((9 * 365 * 86400)) >/dev/null; then
  fail "ca.pem expires within nine years"
fi
[[ $(openssl pkey -in "$dir/ca.key" -pubout) == $(openssl x509 -in "$dir/ca.pem" -noout -pubkey) ]] ||
  fail "ca.key does not belong to ca.pem"

# The leaf: chains to its CA only, for exactly the names and addresses given,
# each recognised as what it is (an address as an IP SAN, a name as a DNS SAN).
verify ok "$dir/ca.pem" "$dir/edge.pem"
verify fail "$other/ca.pem" "$dir/edge.pem"
verify ok "$dir/ca.pem" "$dir/edge.pem" -verify_hostname edge.sandbox.test
verify ok "$dir/ca.pem" "$dir/edge.pem" -verify_hostname a.cdn.test
verify ok "$dir/ca.pem" "$dir/edge.pem" -verify_ip 104.16.5.7
verify ok "$dir/ca.pem" "$dir/edge.pem" -verify_ip 2606:4700::6810:507
verify fail "$dir/ca.pem" "$dir/edge.pem" -verify_hostname other.sandbox.test
verify fail "$dir/ca.pem" "$dir/edge.pem" -verify_hostname 104.16.5.7
verify fail "$dir/ca.pem" "$dir/edge.pem" -verify_ip 104.16.5.8
sans=$(openssl x509 -in "$dir/edge.pem" -noout -ext subjectAltName | tail -n +2 | tr -d ' ')
want='DNS:edge.sandbox.test,IPAddress:104.16.5.7,IPAddress:2606:4700:0:0:0:0:6810:507,DNS:*.cdn.test'
[[ $sans == "$want" ]] || fail "subjectAltName is '$sans', want '$want'"
grep -q 'TLS Web Server Authentication' <<<"$(openssl x509 -in "$dir/edge.pem" -noout -ext extendedKeyUsage)" ||
  fail "edge.pem lacks serverAuth"
grep -q 'CA:FALSE' <<<"$(openssl x509 -in "$dir/edge.pem" -noout -ext basicConstraints)" ||
  fail "edge.pem is a CA"
[[ $(openssl pkey -in "$dir/edge.key" -pubout) == $(openssl x509 -in "$dir/edge.pem" -noout -pubkey) ]] ||
  fail "edge.key does not belong to edge.pem"

# A second run reuses the CA: what it issued before still verifies.
before=$(cat "$dir/ca.pem")
"$here/make-ca" "$dir" second 10.1.2.3 2>/dev/null
[[ $(cat "$dir/ca.pem") == "$before" ]] || fail "a second run replaced the CA"
verify ok "$dir/ca.pem" "$dir/edge.pem"
verify ok "$dir/ca.pem" "$dir/second.pem" -verify_ip 10.1.2.3

# Bad invocations are usage errors.
for args in "" "$dir x" "$dir ca name.test"; do
  rc=0
  # shellcheck disable=SC2086
  "$here/make-ca" $args 2>/dev/null || rc=$?
  [[ $rc == 2 ]] || fail "make-ca $args: exit $rc, want 2"
done

((failures == 0)) || exit 1
echo "make-ca: all checks passed"
