#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, address and undefined-behaviour sanitizers) and fuzzes
# every fuzz/*_fuzz.cpp target at once for SECONDS (default 1800), JOBS processes per target
# (default 1), pinned to the last four CPUs. Each run grows a scratch corpus under /tmp; at the
# end what adds coverage is merged into fuzz/corpus/<target>/ and the executions, coverage (cov
# and ft of libFuzzer's last stats line) and crashes of every target are printed.
#
#   scripts/fuzz.sh [SECONDS] [JOBS]
#
# FUZZ_BUILD_DIR  build folder (default build-fuzz in the repository)
# FUZZ_WORK_DIR   scratch folder (default a new /tmp/orvik-fuzz.XXXXXX, kept for the artifacts)
# FUZZ_CPUS       taskset CPU list (default the last four CPUs)
# FUZZ_TARGETS    space-separated targets (default all)
# FUZZ_CORPUS_CAP most files kept per checked-in corpus (default 300)
# ORVIK_FUZZ_SKIP checks that only report, for a run past faults already known (fuzz_checks.hpp)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-1800}
jobs=${2:-1}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
work=${FUZZ_WORK_DIR:-$(mktemp -d /tmp/orvik-fuzz.XXXXXX)}
cap=${FUZZ_CORPUS_CAP:-300}
n=$(nproc)
cpus=${FUZZ_CPUS:-$((n > 4 ? n - 4 : 0))-$((n - 1))}
if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

if ! command -v clang++-16 >/dev/null || [[ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]]; then
  apt-get install -y clang-16 libfuzzer-16-dev libclang-rt-16-dev
fi

echo "== build ($build)"
if [[ ! -f $build/CMakeCache.txt ]]; then
  # libstdc++ 12 under clang 16 needs the coroutine and concept macros spelled out.
  CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DORVIK_LIBFUZZER=ON -DORVIK_SANITIZE=ON \
    -DORVIK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1" \
    >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH=${symbolizer}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

max_len() { [[ $1 == upstream_fuzz ]] && echo 65535 || echo 4096; }

echo "== fuzzing ${targets[*]} for ${seconds}s, $jobs job(s) each, on CPUs $cpus ($work)"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts" "$work/$t/tmp"
  # Fork mode keeps going past a crash and counts it; new inputs land in the first folder.
  TMPDIR=$work/$t/tmp taskset -c "$cpus" "$build/fuzz/$t" -fork="$jobs" -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -timeout=10 -max_len="$(max_len "$t")" \
    -max_total_time="$seconds" -artifact_prefix="$work/$t/artifacts/" \
    "$work/$t/corpus" "fuzz/corpus/$t" >"$work/$t/fuzz.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

echo "== merging into fuzz/corpus"
# Inputs merged in are named by their SHA-1; hand-made seeds keep their names.
hashed() { find "$1" -maxdepth 1 -type f -regextype egrep -regex '.*/[0-9a-f]{40}'; }
count() { find "$1" -maxdepth 1 -type f | wc -l; }
for t in "${targets[@]}"; do
  dest=fuzz/corpus/$t
  log=$work/$t/merge.log
  # Without ORVIK_FUZZ_SKIP, so that no input failing a skipped check is checked in.
  merge() {
    env -u ORVIK_FUZZ_SKIP TMPDIR="$work/$t/tmp" taskset -c "$cpus" "$build/fuzz/$t" -merge=1 \
      -use_counters=0 -max_len="$(max_len "$t")" -timeout=10 \
      -artifact_prefix="$work/$t/merge-" "$@" >>"$log" 2>&1 || status=1
  }
  # Edges only, not hit counts: the checked-in corpus stays a few hundred files at most.
  merge "$dest" "$work/$t/corpus"
  if (($(count "$dest") > cap)); then
    # A fresh minimising merge over everything replaces the merged-in files.
    rm -rf "$work/$t/min" && mkdir -p "$work/$t/min"
    merge "$work/$t/min" "$dest" "$work/$t/corpus"
    hashed "$dest" | xargs -r rm -f
    find "$dest" -maxdepth 1 -type f -exec sha1sum {} + | cut -d' ' -f1 >"$work/$t/seeds.sha1"
    for f in "$work/$t/min"/*; do
      grep -qxF "$(basename "$f")" "$work/$t/seeds.sha1" || cp "$f" "$dest/"
    done
  fi
  excess=$(($(count "$dest") - cap))
  if ((excess > 0)); then
    hashed "$dest" | xargs -r ls -S | sed -n "1,${excess}p" | xargs -r rm -f
  fi
  find "$dest" -maxdepth 1 -type f -size +63k -regextype egrep -regex '.*/[0-9a-f]{40}' -delete
done

echo "== results"
printf '%-16s %14s %8s %8s %8s %8s\n' target executions cov ft corpus crashes
for t in "${targets[@]}"; do
  # Fork mode's stats lines: "#RUNS: cov: C ft: F corp: N exec/s: E oom/timeout/crash: O/T/C ...".
  last=$(grep -E '^#[0-9]+: cov: ' "$work/$t/fuzz.log" | tail -n 1 || true)
  runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
  ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$last")
  crashes=$(sed -E 's|.*oom/timeout/crash: [0-9]+/[0-9]+/([0-9]+).*|\1|' <<<"$last")
  printf '%-16s %14s %8s %8s %8s %8s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" \
    "$(count "fuzz/corpus/$t")" "${crashes:-?}"
done
# Fork mode keeps no job's output: replaying the artifacts tells what each one broke.
for t in "${targets[@]}"; do
  artifacts=$(find "$work/$t/artifacts" -type f | wc -l)
  ((artifacts > 0)) || continue
  echo "-- $t: $artifacts artifacts in $work/$t/artifacts (first 300 replayed)"
  find "$work/$t/artifacts" -type f | sort | sed -n '1,300p' | while read -r f; do
    out=$(TMPDIR=$work/$t/tmp timeout 60 "$build/fuzz/$t" "$f" 2>&1 || true)
    why=$(grep -m 1 -E 'fuzz check failed|SUMMARY: ' <<<"$out" || echo "no failure on replay")
    echo "$why|$f"
  done | sort | awk -F'|' '{ n[$1]++; if (!($1 in e)) e[$1] = $2 }
    END { for (k in n) printf "  %5d  %s\n         e.g. %s\n", n[k], k, e[k] }'
done
echo "logs: $work/<target>/fuzz.log; replay one input: $build/fuzz/<target> FILE"
exit "$status"
