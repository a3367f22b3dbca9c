#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal build and one with
# the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== format check"
clang-format --dry-run --Werror $(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'bench/*.cpp')

echo "== normal build"
scripts/build.sh build
ctest --test-dir build --output-on-failure --timeout 1500 -j "$(nproc)"

echo "== sanitizer build"
scripts/build.sh build-asan -DORVIK_SANITIZE=ON -DORVIK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# Any report ends the process with a failure status, which fails its test.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure --timeout 1500 -j "$(nproc)"
