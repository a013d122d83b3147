#!/usr/bin/env bash
# Stress of the Tailscale outbound's first request: starts ROUNDS rounds
# (default 20) of five node starts each (new, resumed from its state,
# ephemeral, exit node by address, exit node auto:any) in the tailnet the
# tests build, and makes each node's very first request. Prints how many
# of them failed; exits non-zero when any did.
#   bench/tailscale_first_request.sh [ROUNDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
build=${2:-build-check}
bin="$build/core/host/tailnet_tests"
[ -x "$bin" ] || { echo "no $bin: build the target tailnet_tests first" >&2; exit 2; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
TALVANE_TS_FIRST_ROUNDS=$rounds "$bin" --gtest_filter=TailscaleCore.TheFirstRequestAfterTheNodeStartsIsServed \
  > "$log" 2>&1 || status=$?
grep -E "^first requests: " "$log" || { tail -50 "$log"; echo "the run ended before its count" >&2; exit 1; }
if [ "$status" -ne 0 ]; then
  grep -E "Failure|round [0-9]+" "$log" | head -40
fi
exit "$status"
