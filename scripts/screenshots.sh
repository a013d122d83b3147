#!/usr/bin/env bash
# Renders the client's main screens (login, dashboard, node sheet, plans,
# More and account pages; light and dark; 380 and 1,000 px wide; English
# and Chinese) to PNG files.
#   ./scripts/screenshots.sh [OUTPUT_DIR]     (default: build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
OUT=${1:-$BUILD_DIR/screenshots}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
ninja -C "$BUILD_DIR" -j3 TalvaneScreens >&2
QT_QPA_PLATFORM=offscreen "./$BUILD_DIR/client/app/TalvaneScreens" "$OUT"
