#!/usr/bin/env bash
# Sets up the machine, checks the layer order, the length of the kernel's
# functions, the tests' fixed sleeps, the Go bridge's formatting and the
# temporaries of co_await expressions, builds everything and runs all tests.
#
# The tests build into their own folder, build-check/. Its libraries compile
# at -Og, about a sixth faster than at -O1; the programs and benchmark
# figures that count come from the -O2 build of build/. -ftree-sra keeps the
# one pass of -O1 without which g++ 12 takes members of std::optional and
# std::vector for uninitialised. Here the benchmarks only have to compile and
# link, so their own code compiles as test code. Tests spend much of their
# time waiting on sockets and timers, so ctest runs four per core, at most
# 32 (on two cores four per core ran the adapter's tests in a quarter less
# time than two; many cores were tried with 30 at once);
# CTEST_PARALLEL_LEVEL, if set, instead, and CMAKE_BUILD_PARALLEL_LEVEL sets
# the build's jobs. For the same reason each set of tests runs while the
# next part of the tree builds: those of the pipe, the kernel and the helper
# (label "early") while the client builds, the client's while the benchmarks
# build. The package's tests (label "package") come last, once everything is
# built. Each set's output waits in a file of the build folder and is
# printed when the set ends; the last line sums up all sets.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-check}
./scripts/setup.sh
python3 scripts/check_layers.py
python3 scripts/check_function_length.py
python3 scripts/check_test_sleeps.py
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -ftree-sra -g1 -DNDEBUG" \
  -DTALVANE_BENCH_AS_TEST_CODE=ON -DTALVANE_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
./scripts/check_gofmt.sh "$BUILD_DIR"
jobs=$(( $(nproc) * 4 > 32 ? 32 : $(nproc) * 4 ))
jobs=${CTEST_PARALLEL_LEVEL:-$jobs}
status=0
tests=""
logs=()
# start_tests NAME CTEST-ARGS...: runs those tests in the background; their
# output waits in a file so that it does not mix with the build's.
start_tests() {
  local name=$1
  shift
  tests_log="$BUILD_DIR/$name-tests.log"
  logs+=("$tests_log")
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" "$@" > "$tests_log" 2>&1 &
  tests=$!
}
# Waits for the tests in the background and prints their output. Two ctest
# runs never overlap: they would share the build folder's test logs.
finish_tests() {
  if [ -n "$tests" ]; then
    wait "$tests" || status=1
    tests=""
    cat "$tests_log"
  fi
}
trap '[ -z "$tests" ] || kill "$tests" 2> /dev/null || true; [ -z "${check:-}" ] || kill "$check" 2> /dev/null || true' EXIT
# The check of co_await temporaries reads every unit with clang once the
# generated headers exist, beside the tests that run then.
check=""
start_check() {
  nice python3 scripts/check_coawait_temporaries.py "$BUILD_DIR" > "$BUILD_DIR/coawait-check.log" 2>&1 &
  check=$!
}
finish_check() {
  wait "$check" || status=1
  check=""
  cat "$BUILD_DIR/coawait-check.log"
}

cached() { grep -q "^$1:BOOL=ON$" "$BUILD_DIR/CMakeCache.txt"; }
cmake --build "$BUILD_DIR" --target pipe/all core/all helper/all
start_tests early -L '^early$'
if cached TALVANE_CLIENT && cached TALVANE_BUILD_BENCH; then
  cmake --build "$BUILD_DIR" --target client/all tools/geoconv/all bench_tests
  finish_tests
  start_check
  start_tests client -LE '^(early|package)$'
  cmake --build "$BUILD_DIR"
  finish_tests
  start_tests package -L '^package$'
else
  cmake --build "$BUILD_DIR"
  finish_tests
  start_check
  start_tests rest -LE '^early$'
fi
finish_tests
finish_check

# ctest's closing line of each set: "N% tests passed, F tests failed out of T".
passed=0
failed=0
for log in "${logs[@]}"; do
  read -r f t < <(sed -n 's/.* tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1) \
    || { grep -q "No tests were found" "$log" || { echo "test.sh: $log has no ctest summary"; status=1; }; continue; }
  failed=$(( failed + f ))
  passed=$(( passed + t - f ))
done
echo "$passed passed, $failed failed"
exit "$status"
