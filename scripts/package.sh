#!/usr/bin/env bash
# Builds the Debian package talvane_VERSION_ARCH.deb with CPack from build/
# (or $BUILD_DIR) into $BUILD_DIR/package (or OUT_DIR) and prints its path.
# It first sets up the machine and builds the programs and the GEO files;
# with --no-build it packages the build as it is.
#
#   ./scripts/package.sh [--no-build] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
build=1
if [ "${1:-}" = "--no-build" ]; then
  build=0
  shift
fi
out=$(realpath -m "${1:-$BUILD_DIR/package}")

if [ "$build" = 1 ]; then
  ./scripts/setup.sh >&2
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target Talvane TalvaneCore TalvaneHelperService TalvaneHelperInstall \
    talvane_geo_assets >&2
fi
if [ ! -f "$BUILD_DIR/CPackConfig.cmake" ]; then
  echo "package: $BUILD_DIR is not configured (no CPackConfig.cmake)" >&2
  exit 1
fi

mkdir -p "$out"
rm -f "$out"/talvane_*.deb
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$out" >&2
rm -rf "$out/_CPack_Packages"
ls "$out"/talvane_*.deb
