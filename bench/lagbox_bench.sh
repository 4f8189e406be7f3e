#!/usr/bin/env bash
# Benchmark of lagbox on loopback. For each rate, udp_probe pushes 64-byte datagrams at that
# fixed rate through a net_debug endpoint with one rule "prob=100, delay=0" and reports the
# forwarded rate, the loss and the latency (median, 99th percentile); the same probe sent
# straight to its own socket gives the loopback baseline, so the difference is what lagbox
# adds. A second endpoint with a fixed 100 ms delay gives the error of the delivered delay;
# a third with a fixed 1 s delay, fed at 15 000/s, shows lagbox's resident memory while it
# holds about 15 000 datagrams (its peak resident memory and peak address space from /proc,
# before that phase and after it).
# lagbox's standard output goes to /dev/null (its per-datagram lines are part of its cost).
# Use an optimised build: cmake --preset release && cmake --build --preset release.
# Usage: bench/lagbox_bench.sh <build dir | lagbox binary> [seconds per rate] [rates...]
set -u
target=${1:-}
if [ -z "$target" ]; then
  echo "usage: $0 <build dir | lagbox binary> [seconds per rate] [rates...]" >&2
  exit 2
fi
shift
seconds=${1:-3}
[ $# -gt 0 ] && shift
rates=${*:-1000 10000 30000}
if [ -d "$target" ]; then lagbox="$target/tools/lagbox/lagbox"; else lagbox=$target; fi
probe="$(dirname "$lagbox")/udp_probe"
for f in "$lagbox" "$probe"; do
  [ -x "$f" ] || { echo "lagbox_bench: $f not found (build lagbox and udp_probe)" >&2; exit 2; }
done

config=$(mktemp)
errors=$(mktemp)
pid=
cleanup() {
  # SIGKILL: lagbox has nothing to clean up, and an inherited ignored SIGTERM cannot stall us
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -f "$config" "$errors"
}
trap cleanup EXIT

# Two net_debug endpoints on random ports; a start that loses a port race is retried.
for attempt in 1 2 3 4 5; do
  base=$((20000 + RANDOM % 25000))
  zero=$((base + 10000)) fixed=$((base + 10001)) held=$((base + 10002))
  printf '[127.0.0.1:%d (delay 0)]\nprob=100, delay=0\n[127.0.0.1:%d (delay 100 ms)]\nprob=100, delay=100\n[127.0.0.1:%d (delay 1 s)]\nprob=100, delay=1000\n' \
    "$zero" "$fixed" "$held" >"$config"
  "$lagbox" "$config" >/dev/null 2>"$errors" </dev/null &
  pid=$!
  sleep 0.3
  kill -0 "$pid" 2>/dev/null && break
  wait "$pid" 2>/dev/null
  pid=
done
if [ -z "$pid" ]; then
  echo "lagbox_bench: lagbox did not start" >&2
  cat "$errors" >&2
  exit 1
fi

echo "lagbox benchmark: $lagbox, 64-byte datagrams, $seconds s per rate, $(nproc) cores"
for rate in $rates; do
  count=$((rate * seconds))
  echo "== rate $rate/s, delay 0: baseline (probe to itself, no lagbox)"
  "$probe" --to 127.0.0.1:$base --listen 127.0.0.1:$base --count "$count" --rate "$rate" \
    --size 64 --wait-ms 500 || exit 1
  echo "== rate $rate/s, delay 0: through lagbox"
  "$probe" --to 127.0.0.1:$zero --listen 127.0.0.1:$base --count "$count" --rate "$rate" \
    --size 64 --wait-ms 1000 || exit 1
done
echo "== fixed delay 100 ms, 1000/s for $seconds s: error of the delivered delay"
"$probe" --to 127.0.0.1:$fixed --listen 127.0.0.1:$((base + 1)) --count $((1000 * seconds)) \
  --rate 1000 --size 64 --wait-ms 1000 --expect-delay-ms 100 || exit 1
peaks() { awk '/^VmHWM:/ { r = $2 } /^VmPeak:/ { v = $2 } END { print r " / " v }' "/proc/$pid/status"; }
before=$(peaks)
echo "== fixed delay 1 s, 15000/s for $seconds s: lagbox's memory holding ~15 000 datagrams"
"$probe" --to 127.0.0.1:$held --listen 127.0.0.1:$((base + 2)) --count $((15000 * seconds)) \
  --rate 15000 --size 64 --wait-ms 2000 || exit 1
echo "lagbox peak resident / address space (VmHWM / VmPeak, kB): $before before this phase, $(peaks) after"
if [ -s "$errors" ]; then
  echo "== lagbox standard error"
  cat "$errors"
fi
