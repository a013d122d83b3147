#!/usr/bin/env bash
# Sets up the machine, checks the layer order and the length of the TLS
# engine's functions, builds everything and runs all tests.
#
# The tests build into their own folder, build-check/, at -O1: it compiles
# about a fifth faster than the -O2 build of build/, whose programs and
# benchmark figures are the ones that count; here the benchmarks only have
# to compile and link, so their own code compiles as test code. Tests spend
# much of their time waiting on sockets and timers, so ctest runs two per core.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-check}
./scripts/setup.sh
python3 scripts/check_layers.py
python3 scripts/check_function_length.py
./scripts/build.sh -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DTALVANE_BENCH_AS_TEST_CODE=ON -DTALVANE_WERROR=ON
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(( $(nproc) * 2 ))"
