#!/usr/bin/env bash
# Prints the path of a go command of the version the Tailscale bridge's
# go.mod names, obtaining it first when the machine has none. Any go on PATH
# will do for that, Debian's Go 1.19 too: that one cannot switch toolchains
# itself, so the toolchain is fetched as the golang.org/toolchain module from
# the module proxy into Go's module cache, where Go 1.21 and later keep it
# as well. The build finds it there (cmake/TsBridge.cmake).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
version="$(sed -n 's/^go \([0-9.]*\)$/\1/p' "$root/core/kernel/adapter/outbound/tsbridge/go.mod")"
[ -n "$version" ] || { echo "go_toolchain: no go version in the bridge's go.mod" >&2; exit 1; }

case "$(uname -m)" in
  x86_64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  i?86) arch=386 ;;
  armv6l | armv7l) arch=armv6l ;;
  *) echo "go_toolchain: no Go toolchain known for $(uname -m)" >&2; exit 1 ;;
esac

# A go that already is that version serves as it is.
for candidate in "${TALVANE_GO:-}" "$(command -v go || true)"; do
  [ -n "$candidate" ] && [ -x "$candidate" ] || continue
  if [ "$("$candidate" env GOVERSION 2> /dev/null || true)" = "go$version" ]; then
    echo "$candidate"
    exit 0
  fi
done

bootstrap="${TALVANE_GO:-$(command -v go || true)}"
[ -n "$bootstrap" ] || { echo "go_toolchain: a go command is needed to fetch Go $version (apt-get install golang-go)" >&2; exit 1; }

modcache="$(GOTOOLCHAIN=local "$bootstrap" env GOMODCACHE)"
mod="golang.org/toolchain@v0.0.1-go$version.linux-$arch"
dir="$modcache/$mod"
if [ ! -f "$dir/bin/go" ]; then
  echo "go_toolchain: fetching Go $version through the module proxy" >&2
  # Outside any module, so that no go.mod asks this go for a newer one.
  (cd / && GOTOOLCHAIN=local GOFLAGS= "$bootstrap" mod download "$mod" >&2)
fi
# The module's zip keeps no file modes; the commands must run.
if [ ! -x "$dir/bin/go" ]; then
  chmod u+x "$dir/bin/"* "$dir/pkg/tool/"*/* 2> /dev/null || true
fi
if [ "$("$dir/bin/go" env GOVERSION 2> /dev/null || true)" != "go$version" ]; then
  echo "go_toolchain: $dir/bin/go is not a working Go $version" >&2
  exit 1
fi
echo "$dir/bin/go"
