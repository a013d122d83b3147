#!/usr/bin/env bash
# Sets up the machine, checks the layer order, builds everything and runs all
# tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
python3 scripts/check_layers.py
./scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
