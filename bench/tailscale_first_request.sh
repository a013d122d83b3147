#!/usr/bin/env bash
# Stress of the Tailscale outbound's first request: ROUNDS rounds (default
# 20) of five node starts each (new, resumed from its state, ephemeral,
# exit node by address, exit node auto:any) in the tailnet the tests build,
# each node making its very first request. The rounds run PER (default 4)
# to a test process, each with a tailnet of its own. Prints how many
# failed and the slowest; exits non-zero when any failed.
#   bench/tailscale_first_request.sh [ROUNDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
build=${2:-build-check}
per=${PER:-4}
bin="$build/core/host/tailnet_tests"
[ -x "$bin" ] || { echo "no $bin: build the target tailnet_tests first" >&2; exit 2; }
log=$(mktemp)
times=$(mktemp)
trap 'rm -f "$log" "$times"' EXIT
tries=0 failed=0 status=0
while [ "$rounds" -gt 0 ]; do
  n=$(( rounds < per ? rounds : per ))
  rounds=$(( rounds - n ))
  TALVANE_TS_FIRST_ROUNDS=$n "$bin" --gtest_filter=TailscaleCore.TheFirstRequestAfterTheNodeStartsIsServed \
    > "$log" 2>&1 || status=1
  count=$(sed -n 's/^first requests: \([0-9]*\) of \([0-9]*\) failed$/\1 \2/p' "$log")
  if [ -z "$count" ]; then
    tail -30 "$log"
    echo "a run of $n rounds ended before its count" >&2
    exit 1
  fi
  set -- $count
  failed=$(( failed + $1 )) tries=$(( tries + $2 ))
  grep -E "^\.\./.*: (new|resumed|ephemeral|exit node).*, round [0-9]+$" "$log" | sort -u || true
  grep -E "^first request, " "$log" >> "$times" || true
done
echo "first requests: $failed of $tries failed"
echo "slowest: $(sort -t: -k2 -n "$times" | tail -1)"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ]
