# What the benchmark scripts share; sourced by them (bash), not run on its own.

# bench_build "$@": the build directory, the first argument, into build; the usage otherwise.
bench_build() {
  build=${1:-}
  if [ -z "$build" ] || [ ! -d "$build" ]; then
    echo "usage: $0 <build dir> [seconds per run] [runs] [sender threads]" >&2
    exit 2
  fi
}

# bench_args DEFAULT_SECONDS "$@": the build directory into build (the usage when it is not
# one), then seconds per run (DEFAULT_SECONDS), runs (3) and sender threads (2).
bench_args() {
  local default_seconds=$1
  shift
  bench_build "$@"
  seconds=${2:-$default_seconds}
  runs=${3:-3}
  threads=${4:-2}
}

# Kills the children in pids. SIGKILL: nothing to clean up, and an inherited ignored SIGTERM
# cannot stall us.
bench_kill() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

# A scratch directory, and the children in pids killed and the directory removed at exit.
bench_scratch() {
  scratch=$(mktemp -d)
  pids=()
  trap 'bench_kill; rm -rf "$scratch"' EXIT
}

# bench_start NAME FUNCTION: FUNCTION starts the forwarders on ports from base (set here),
# their pids in pids, their standard error into $scratch/errors. A start that loses a port
# race (a forwarder gone after 0.3 s) is retried with other ports, five times at the most.
bench_start() {
  local name=$1 start=$2 attempt p alive
  for attempt in 1 2 3 4 5; do
    base=$((20000 + RANDOM % 25000))
    pids=()
    "$start"
    sleep 0.3
    alive=1
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || alive=0; done
    [ $alive -eq 1 ] && return 0
    bench_kill
  done
  echo "$name: the forwarders did not start" >&2
  cat "$scratch/errors" >&2
  exit 1
}

# The nanoseconds PID has spent waiting for a CPU (/proc/PID/schedstat, second field).
wait_ns() { awk '{ print $2 }' "/proc/$1/schedstat"; }
# The number after NAME= in the line on standard input.
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p"; }
# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# What the forwarders wrote to standard error, if anything.
bench_show_errors() {
  if [ -s "$scratch/errors" ]; then
    echo "== standard error of the forwarders"
    cat "$scratch/errors"
  fi
}
