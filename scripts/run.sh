#!/usr/bin/env bash
# Sets up the machine, builds everything and starts TalvaneCore with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
./scripts/build.sh >/dev/null
exec "./${BUILD_DIR:-build}/core/TalvaneCore" "$@"
