#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build, one with the address
# and undefined-behaviour sanitizers, and one with the thread sanitizer for the concurrency
# tests; last, a few seconds of the benchmark harness (no figure is asserted).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== format check"
clang-format --dry-run --Werror $(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' 'bench/*.cpp')

echo "== normal build"
# The benchmarks too: they must keep building, and the smoke run below uses this folder.
scripts/build.sh build -DORVIK_TESTS=ON -DORVIK_BENCH=ON
ctest --test-dir build --output-on-failure --timeout 1500 -j "$(nproc)"

echo "== sanitizer build"
scripts/build.sh build-asan -DORVIK_TESTS=ON -DORVIK_SANITIZE=ON -DORVIK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# Any report ends the process with a failure status, which fails its test.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 1500 -j "$(nproc)"

echo "== thread sanitizer build"
# -Wno-tsan: the sanitizer does not model the fences that g++'s atomics headers use; it warns
# for each file that includes them.
scripts/build.sh build-tsan -DORVIK_TESTS=ON -DORVIK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
# A report ends the process with status 66; the black-box fixture also fails on the report text.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# Newer kernels randomise the address space more than this TSan runtime can map around.
norandom=(setarch "$(uname -m)" -R)
"${norandom[@]}" build-tsan/tests/unit_tests
ORVIK_BINARY="$PWD/build-tsan/orvik_dns_server" "${norandom[@]}" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/blackbox/test_concurrency.py
unset TSAN_OPTIONS

echo "== benchmark harness, smoke run"
bench/run.sh --smoke --no-install
