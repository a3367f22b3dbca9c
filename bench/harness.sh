# Sourced by bench/run.sh and bench/scale_out.sh: reads their shared options, runs one Python
# harness in a temporary work folder and stops, by PID, every process it started, whatever way
# it ends.
#
#   run_harness LABEL SCRIPT.py ARGS...   (KEEP=1 leaves the work folder in /tmp)
# The script gets --workdir and --pid-file, and writes "PID START-TIME" lines to the latter.

# harness_options LABEL "FLAGS" "VALUE-OPTIONS" ARGS...: reads the options both scripts share
# (--build-dir, --server-bin, --no-install, --keep, --help) into build_dir, server_bin,
# install and KEEP, and passes the script's own (FLAGS alone, VALUE-OPTIONS with a value) on in
# the array args.
harness_options() {
  local label=$1 flags=" $2 " valued=" $3 "
  shift 3
  build_dir=$repo/build
  server_bin=
  install=1
  KEEP=0
  args=()
  while [ $# -gt 0 ]; do
    case $1 in
      --build-dir) build_dir=$2; shift 2 ;;
      --server-bin) server_bin=$(realpath "$2"); shift 2 ;;
      --no-install) install=0; shift ;;
      --keep) KEEP=1; shift ;;
      -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
      *)
        if [[ $flags == *" $1 "* ]]; then
          args+=("$1"); shift
        elif [[ $valued == *" $1 "* ]]; then
          [ $# -ge 2 ] || { echo "$label: $1 needs a value" >&2; exit 2; }
          args+=("$1" "$2"); shift 2
        else
          echo "$label: unknown option $1 (see --help)" >&2; exit 2
        fi ;;
    esac
  done
}

run_harness() {
  local label=$1 script=$2
  shift 2
  harness_label=$label
  harness_work=$(mktemp -d /tmp/orvik-bench.XXXXXX)
  trap harness_cleanup EXIT
  # In the background so that a TERM reaches this shell at once; the harness stops what it
  # started on TERM (a background job here ignores SIGINT, so Ctrl-C is passed on as TERM too).
  harness_pid=
  trap 'harness_stop; exit 130' INT
  trap 'harness_stop; exit 143' TERM
  /usr/bin/python3 "$script" --workdir "$harness_work" --pid-file "$harness_work/pids" "$@" &
  harness_pid=$!
  local rc=0
  wait "$harness_pid" || rc=$?
  exit "$rc"
}

harness_stop() {
  [ -n "$harness_pid" ] || return 0
  kill -TERM "$harness_pid" 2>/dev/null || true
  wait "$harness_pid" || true
}

# Stops whatever the harness left running: each PID from its list, and only while its start
# time still matches, so a reused PID is never hit.
harness_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -f "$harness_work/pids" ]; then
    local pid start now
    while read -r pid start; do
      now=$(awk '{sub(/.*\) /, ""); print $20}' "/proc/$pid/stat" 2>/dev/null || true)
      [ -n "$now" ] && [ "$now" = "$start" ] || continue
      kill -TERM "$pid" 2>/dev/null || true
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.3
      done
      kill -KILL "$pid" 2>/dev/null || true
    done <"$harness_work/pids"
  fi
  if [ "${KEEP:-0}" = 1 ]; then
    echo "$harness_label: work folder kept: $harness_work" >&2
  else
    rm -rf "$harness_work"
  fi
  exit "$rc"
}
