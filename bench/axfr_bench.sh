#!/usr/bin/env bash
# Time and peak memory to transfer a 100,000-row zone by AXFR, this server beside PowerDNS
# (gsqlite3) holding the same data; kdig takes each transfer, the servers alternated per round.
#
#   bench/axfr_bench.sh [--hosts N] [--rounds R] [--build-dir DIR] [--keep]
#
# Builds orvik_dns_server into --build-dir (default build/). Every process it starts is stopped
# by PID at the end. About half a minute at the defaults.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$repo/build
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --hosts|--rounds) args+=("$1" "$2"); shift 2 ;;
    --keep) args+=("$1"); shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
cmake -S "$repo" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target orvik_dns_server >/dev/null
exec /usr/bin/python3 "$repo/bench/axfr_bench.py" --server-bin "$build_dir/orvik_dns_server" "${args[@]}"
