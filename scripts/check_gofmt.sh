#!/usr/bin/env bash
# Fails when a Go file of the Tailscale bridge is not as gofmt writes it.
# Uses the Go of the build folder given ($1, default build-check), which
# fetches the bridge's toolchain as the build does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-check}
go=$(sed -n 's/^TALVANE_GO:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
go=${go:-go}
toolchain=$(sed -n 's/^set(TALVANE_GO_TOOLCHAIN \(go[0-9.]*\))$/\1/p' cmake/TsBridge.cmake)
root=$(GOTOOLCHAIN=$toolchain "$go" env GOROOT)
bad=$("$root/bin/gofmt" -l core/kernel/adapter/outbound/tsbridge)
if [ -n "$bad" ]; then
  echo "check_gofmt: not gofmt-clean (run gofmt -w on them):" >&2
  echo "$bad" >&2
  exit 1
fi
echo "check_gofmt: the bridge's Go files are gofmt-clean"
