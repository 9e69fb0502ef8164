#!/usr/bin/env bash
# Runs the edge's sandbox test: the test binary inside tests/sandbox/run with
# a Cloudflare and a CloudFront range made local.
#
#   edge-sandbox-test.sh BINARY
set -euo pipefail

(($# == 1)) || { echo "usage: edge-sandbox-test.sh BINARY" >&2; exit 2; }
if ((EUID != 0)); then
  echo "sandbox: needs root; skipping" >&2
  exit 77
fi
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
# edge_sandbox_test.cpp relies on these ranges.
exec "$here/../sandbox/run" --local 104.16.0.0/24 --local 13.35.0.0/24 -- "$1"
