#!/usr/bin/env bash
# Wall-clock times of veltmon as an operator runs it, process start included: export and
# list -l against haldo-demo's four connections, then export, list -l and one scrape of
# `veltmon serve` (with curl) against a haldo-demo of 255 connections. Each figure is the
# median and the slowest of RUNS runs (default 7).
# Use an optimised build: cmake --preset release && cmake --build --preset release.
# Usage: bench/veltmon_bench.sh <build dir> [RUNS]
set -u
build=${1:-}
runs=${2:-7}
if [ -z "$build" ]; then
  echo "usage: $0 <build dir> [runs]" >&2
  exit 2
fi
veltmon=$(realpath "$build/tools/veltmon/veltmon")
demo=$(realpath "$build/tools/haldo-demo/haldo-demo")
for f in "$veltmon" "$demo"; do
  [ -x "$f" ] || { echo "veltmon_bench: $f not found (build veltmon and haldo-demo)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "veltmon_bench: curl not found (scripts/deps.sh)" >&2; exit 2; }

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# start NAME COMMAND...: runs it in the scratch directory and sets $address to its first
# line, waiting at most 5 s for it. (Not in a command substitution: the pid must reach pids.)
start() {
  local name=$1
  shift
  (cd "$scratch" && exec "$@" </dev/null >"$scratch/$name.out" 2>&1) &
  pids+=($!)
  for _ in $(seq 50); do
    [ -s "$scratch/$name.out" ] && break
    sleep 0.1
  done
  address=$(head -n 1 "$scratch/$name.out")
}

# measure TITLE COMMAND...: the median and the slowest of $runs runs, in ms.
measure() {
  local title=$1
  shift
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null || { echo "veltmon_bench: FAILED: $*" >&2; exit 1; }
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v title="$title" '
    { t[NR] = $1 }
    END { printf "%-44s median %7.1f ms   slowest %7.1f ms\n", title, t[int((NR + 1) / 2)] / 1000, t[NR] / 1000 }'
}

start small "$demo" --listen 127.0.0.1:0
small=$address
start large "$demo" --listen 127.0.0.1:0 --connections 255
large=$address
start serve "$veltmon" -c "$large" serve --listen 127.0.0.1:0
exporter=$address
for a in "$small" "$large" "$exporter"; do
  [[ "$a" =~ ^127\.0\.0\.1:[0-9]+$ ]] || { echo "veltmon_bench: a program did not start" >&2; exit 1; }
done

echo "veltmon, $runs runs each (process start included)"
measure "export, 4 connections" "$veltmon" -c "$small" export
measure "list -l, 4 connections" "$veltmon" -c "$small" list -l
measure "export, 255 connections" "$veltmon" -c "$large" export
measure "list -l, 255 connections" "$veltmon" -c "$large" list -l
measure "serve: curl /metrics, 255 connections" curl -sf "http://$exporter/metrics"
