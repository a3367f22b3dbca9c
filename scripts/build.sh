#!/usr/bin/env bash
# Builds the server alone into build/ (or the folder given as $1). CMake arguments after the
# folder come after the defaults and win over them: -DORVIK_TESTS=ON adds the tests (and the
# replays of the fuzz corpus), -DORVIK_BENCH=ON the benchmarks; scripts/test.sh asks for both.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DORVIK_TESTS=OFF -DORVIK_BENCH=OFF "$@" >/dev/null
cmake --build "$dir" --parallel
