#!/usr/bin/env bash
# Sets up the machine and builds, then starts:
#   ./scripts/run.sh [CLIENT OPTIONS]   the graphical client Talvane, which
#                                        starts TalvaneCore itself
#   ./scripts/run.sh PIPE [SECRET]      TalvaneCore alone, connecting to the
#                                        Unix socket PIPE that its client serves
# Client options (see Talvane --help): --config-source URL (a remote
# configuration document, e.g. a local panel's), --profile FILE (a local
# profile, no sign-in), --home DIR. What it is doing goes to stderr, step by
# step; the program's own output follows.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

say() { printf 'run.sh: %s\n' "$*" >&2; }

target=Talvane
if [ "$#" -ge 1 ] && [ "${1#-}" = "$1" ]; then
  target=TalvaneCore
fi

say "[1/3] setting up the machine (Debian packages; apt output follows)"
./scripts/setup.sh >&2
say "[2/3] configuring ${BUILD_DIR}/"
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
if [ "$target" = TalvaneCore ]; then
  say "[2/3] building TalvaneCore (a first build takes several minutes; ninja shows its progress)"
  cmake --build "$BUILD_DIR" --target TalvaneCore >&2
  say "[3/3] starting ${BUILD_DIR}/core/TalvaneCore $1"
  exec "./${BUILD_DIR}/core/TalvaneCore" "$@"
fi
say "[2/3] building Talvane and TalvaneCore (a first build takes several minutes; ninja shows its progress)"
cmake --build "$BUILD_DIR" --target Talvane TalvaneCore >&2
say "[3/3] starting ${BUILD_DIR}/client/Talvane $*"
exec "./${BUILD_DIR}/client/Talvane" --core "./${BUILD_DIR}/core/TalvaneCore" "$@"
