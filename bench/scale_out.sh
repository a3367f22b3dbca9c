#!/usr/bin/env bash
# Scale-out behind a load balancer: N instances of this server on one database file behind
# dnsdist (its own config in a temp folder, loopback ports, health check on the held zone's SOA
# instead of dnsdist's default a.root-servers.net), throughput for each N with dnsperf, then the
# queries lost when one of the instances is stopped in the middle of a run (once with SIGINT,
# a clean stop, once with SIGKILL).
#
#   bench/scale_out.sh [--counts 1,2,4] [--hosts N] [--seconds S] [--rounds R]
#                      [--instance-cpus C] [--dnsdist-threads T] [--load-cpus LIST]
#                      [--failover-seconds S] [--failover-qps Q] [--out FILE.md]
#                      [--build-dir DIR] [--server-bin PATH] [--no-install] [--keep]
#
# Defaults: 1,000 hosts; N = 1, 2, 4; 10 s per run, 2 rounds (N alternated within each round,
# with one instance asked directly first, which shows what dnsdist's hop costs); each instance
# pinned to C=1 core of its own, dnsdist to the next T=6 cores (one UDP listener thread each;
# it spends more CPU per query than an instance, so it needs more cores than the instances),
# dnsperf to the rest. Failover: the largest N at 50,000 q/s offered for 10 s, one instance
# stopped 4 s in. Prints a table, also written as markdown to --out. About 3 minutes.
#
# Builds orvik_dns_server into --build-dir (default build/); installs missing packages with
# scripts/install-deps.sh unless --no-install. Every process started is stopped by PID on exit.
# Exit status: 0 done; 1 a process did not start or the load client failed; 2 bad options.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=bench/harness.sh
. "$repo/bench/harness.sh"
harness_options scale_out.sh "" \
  "--counts --hosts --seconds --rounds --instance-cpus --dnsdist-threads --load-cpus"\
" --failover-seconds --failover-qps --out" \
  "$@"

if [ "$install" = 1 ]; then
  "$repo/scripts/install-deps.sh"
fi
if [ -z "$server_bin" ]; then
  cmake -S "$repo" -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target orvik_dns_server
  server_bin=$build_dir/orvik_dns_server
fi

run_harness scale_out.sh "$repo/bench/scale_out.py" --server-bin "$server_bin" "${args[@]}"
