#!/usr/bin/env bash
# Sets up the machine, builds TalvaneCore and starts it with the given
# arguments (PIPE [SECRET]). What it is doing goes to stderr, step by step;
# the core's own output follows.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

say() { printf 'run.sh: %s\n' "$*" >&2; }

if [ "$#" -lt 1 ]; then
  say "usage: ./scripts/run.sh PIPE [SECRET]"
  say "TalvaneCore connects to the Unix socket PIPE that its client serves; see README.md."
  exit 2
fi

say "[1/3] setting up the machine (Debian packages; apt output follows)"
./scripts/setup.sh >&2
say "[2/3] configuring ${BUILD_DIR}/"
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
say "[2/3] building TalvaneCore (a first build takes several minutes; ninja shows its progress)"
cmake --build "$BUILD_DIR" --target TalvaneCore >&2
say "[3/3] starting ${BUILD_DIR}/core/TalvaneCore $1"
exec "./${BUILD_DIR}/core/TalvaneCore" "$@"
