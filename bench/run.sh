#!/usr/bin/env bash
# Benchmarks this server against Knot DNS (zone file), PowerDNS (gsqlite3), Unbound (static
# local zone), a floor responder (bench/floor_responder.c: each datagram sent back with QR set,
# the kernel's UDP path and nothing else) and, for forwarding, dnsmasq, all on loopback; then the
# churn mix; and prints the tables.
#
#   bench/run.sh [--mix all|table|churn] [--hosts N] [--big-hosts N] [--seconds S]
#                [--rounds R] [--churn-rows N] [--churn-commits N] [--smoke]
#                [--server-cpus LIST] [--load-cpus LIST] [--out FILE.md]
#                [--build-dir DIR] [--server-bin PATH] [--no-install] [--keep]
#
# Defaults: 1,000 hosts (second data set 1,000,000), 5 s per run, 3 rounds; servers pinned to the
# first half of the cores this shell may use, at most 4, and dnsperf/tcp_load to the rest (LIST
# as taskset takes it, e.g. 0-3 or 0,2,4), so that the load generators are not the limit.
# Knot gets udp-workers and tcp-workers, Unbound num-threads, PowerDNS receiver-threads and the
# floor responder threads equal to the server core count (this server runs one loop per core it
# may use). --mix table runs only the table, --mix churn only the churn mix. A full default run
# takes about 18 minutes.
#
# Mixes (UDP: dnsperf -c 32 -q 500 -T one thread per load core up to 10, -l S): hot A (one
# name), A over the N hosts, apex MX, apex TXT, NXDOMAIN (random missing names), NODATA (AAAA of
# an A-only name), TCP with one query per connection (bench/tcp_load), forwarding of distinct
# names to a local Unbound (this server against dnsmasq with its cache off; dnsperf -c 4 -T 2
# -q 100, within both forwarders' bound on queries outstanding upstream), and, right after
# NXDOMAIN and MX, the same two mixes against a second instance of this server and of PowerDNS
# holding the 1,000,000-host data set (in the same rounds, so that the cost at either size is
# compared within one stretch of time); last hot A on this server alone on 1 and on 4 cores.
# Each UDP throughput run is followed by a 2 s run at a fixed 20,000 q/s with dnsperf -v, which
# gives the latency percentiles (per-query output costs dnsperf more than the servers spend).
# Servers take turns within each round; only the ratios mean much on a shared machine. CPU per
# query is utime+stime from /proc/PID/stat around each throughput run, the first figure of the
# table; CPU use is that time over the run's wall time and the cores the server can use (its
# cores, or its threads if fewer: dnsmasq has one), and a server below 90% is marked "not
# saturated" (the load, not the server, was the limit). Then the same figures mix by server,
# and this server's ratios to the floor and to each peer (CPU per query, q/s), per round, median.
#
# Churn (bench/churn.py): this server, then PowerDNS, on --churn-rows rows (default 1,000,000);
# --churn-commits (default 100) one-row commits 200 ms apart with Python's sqlite3, the new name
# asked right after each commit until an answer shows it, and 100 random stored names a second
# asked meanwhile. Reports the time from commit to the first answer that shows it (median,
# max), stale answers, the other queries' p99, the server's CPU during the churn and its
# resident memory before and after the commits.
#
# --smoke: 200 hosts, half-second runs, one round, churn on 2,000 rows with 10 commits; exits 0
# when every process started and this server answered every mix and saw every commit (well
# under a minute). A peer that fails to start is reported and skipped there; this
# server failing is an error. Any failure prints the last lines of that server's log. In a full
# run a server that dies is started again (at most 3 times) and its run repeated; the table
# lists each death and the exit status is then 3.
#
# The table is printed and written as markdown to --out (default /tmp/orvik-bench-DATE.md).
# Builds orvik_dns_server and tcp_load into --build-dir (default build/, as scripts/build.sh
# does); --server-bin runs another server binary instead. Installs missing packages with
# scripts/install-deps.sh unless --no-install. Every process started is stopped by PID on exit,
# Ctrl-C included; --keep leaves the work folder (data, configs, logs) in /tmp.
#
# Exit status: 0 done; 1 a server did not start or the load client failed; 2 bad options;
# 3 table complete but a server died during a run; 130/143 interrupted.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=bench/harness.sh
. "$repo/bench/harness.sh"
harness_options run.sh "--smoke" \
  "--mix --hosts --big-hosts --seconds --rounds --churn-rows --churn-commits"\
" --server-cpus --load-cpus --out" \
  "$@"

if [ "$install" = 1 ]; then
  "$repo/scripts/install-deps.sh"
fi

cmake -S "$repo" -B "$build_dir" -G Ninja -DORVIK_BENCH=ON >/dev/null
# The load client and the floor need nothing from the server, so they build when it does not.
cmake --build "$build_dir" --target tcp_load floor_responder
if [ -z "$server_bin" ]; then
  if ! cmake --build "$build_dir" --target orvik_dns_server; then
    echo "run.sh: the server does not build; --server-bin PATH runs another binary" >&2
    exit 1
  fi
  server_bin=$build_dir/orvik_dns_server
fi

run_harness run.sh "$repo/bench/bench.py" --server-bin "$server_bin" \
  --tcp-load "$build_dir/bench/tcp_load" --floor-bin "$build_dir/bench/floor_responder" \
  "${args[@]}"
