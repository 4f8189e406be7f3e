#!/usr/bin/env bash
# Benchmark of lagbox on loopback, 64-byte datagrams. udp_flood offers as much as its sender
# threads can send and counts what arrives; three forwarders run side by side:
#   (a) udp_relay, a bare relay (batched receive and send, no decisions, nothing printed):
#       the floor;
#   (b) lagbox --quiet with one rule "prob=100, delay=0";
#   (c) lagbox in its default mode, standard output to /dev/null.
# The three are measured interleaved, a, b, c, a, b, c, ..., and the medians are printed.
# Beside each rate stands the forwarder's time spent waiting for a CPU during the run
# (/proc/PID/schedstat, second field): on a shared machine raw rates swing two- to
# threefold, and that wait says how much of a swing was the machine.
# Then a sender paced at 80 % of (b)'s median must lose nothing through lagbox --quiet,
# and the same rate into a 1 s delay shows lagbox's memory against the bytes it holds.
# Then the error of a delivered 100 ms delay at 1000 datagrams/s in the default mode.
# Last, 1200-byte datagrams from a sender with segmentation offload (UDP_SEGMENT), interleaved
# the same way:
#   (d) udp_relay --mode offload (receive offload in, segmentation offload out) to a receiver
#       with receive offload (UDP_GRO);   (e) lagbox --quiet (b) to the same receiver;
#   (f) the offload relay to a plain receiver;   (g) lagbox --quiet to a plain receiver;
#   (h) lagbox --quiet with a plain batched sender and receiver, for comparison;
# with the targets (e) >= 0.5 (d), (e) >= 5 x 276 k/s (lagbox --quiet before it used the
# offloads) and (g) >= 0.8 (f), and a paced run at 80 % of (e) that must lose nothing. Its
# losses are split into those at lagbox's own socket (the drops column of /proc/net/udp) and
# the rest (the receiver's socket).
# Use an optimised build: cmake --preset release && cmake --build --preset release.
# Usage: bench/lagbox_bench.sh <build dir> [seconds per run] [runs] [sender threads]
set -u
build=${1:-}
if [ -z "$build" ] || [ ! -d "$build" ]; then
  echo "usage: $0 <build dir> [seconds per run] [runs] [sender threads]" >&2
  exit 2
fi
seconds=${2:-3}
runs=${3:-3}
threads=${4:-2}
dir="$build/tools/lagbox"
lagbox=$dir/lagbox flood=$dir/udp_flood relay=$dir/udp_relay probe=$dir/udp_probe
for f in "$lagbox" "$flood" "$relay" "$probe"; do
  [ -x "$f" ] || { echo "lagbox_bench: $f not found (build lagbox, udp_flood, udp_relay, udp_probe)" >&2; exit 2; }
done

scratch=$(mktemp -d)
pids=()
cleanup() {
  # SIGKILL: nothing to clean up, and an inherited ignored SIGTERM cannot stall us
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Ports: base + 10000.. are the endpoints, base.. where their datagrams arrive. A start
# that loses a port race is retried with other ports.
started=0
for attempt in 1 2 3 4 5; do
  base=$((20000 + RANDOM % 25000))
  relay_in=$((base + 10000)) quiet_in=$((base + 10001)) plain_in=$((base + 10002))
  held_in=$((base + 10003)) fixed_in=$((base + 10004)) offload_in=$((base + 10005))
  printf '[127.0.0.1:%d (b: quiet, delay 0)]\nprob=100, delay=0\n[127.0.0.1:%d (quiet, delay 1 s)]\nprob=100, delay=1000\n' \
    "$quiet_in" "$held_in" >"$scratch/quiet.conf"
  printf '[127.0.0.1:%d (c: default, delay 0)]\nprob=100, delay=0\n[127.0.0.1:%d (default, delay 100 ms)]\nprob=100, delay=100\n' \
    "$plain_in" "$fixed_in" >"$scratch/plain.conf"
  pids=()
  "$relay" 127.0.0.1:$relay_in 127.0.0.1:$base 2>>"$scratch/errors" </dev/null &
  pids+=($!)
  "$relay" --mode offload 127.0.0.1:$offload_in 127.0.0.1:$((base + 5)) 2>>"$scratch/errors" </dev/null &
  pids+=($!)
  "$lagbox" --quiet "$scratch/quiet.conf" >/dev/null 2>>"$scratch/errors" </dev/null &
  pids+=($!)
  "$lagbox" "$scratch/plain.conf" >/dev/null 2>>"$scratch/errors" </dev/null &
  pids+=($!)
  sleep 0.3
  alive=1
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || alive=0; done
  [ $alive -eq 1 ] && { started=1; break; }
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
done
if [ $started -ne 1 ]; then
  echo "lagbox_bench: the forwarders did not start" >&2
  cat "$scratch/errors" >&2
  exit 1
fi
relay_pid=${pids[0]} offload_pid=${pids[1]} quiet_pid=${pids[2]} plain_pid=${pids[3]}

wait_ns() { awk '{ print $2 }' "/proc/$1/schedstat"; }
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One flood through a forwarder: prints "rate wait_ms". Further arguments go to udp_flood.
measure() {
  local pid=$1 to=$2 out=$3 before after line
  shift 3
  before=$(wait_ns "$pid")
  line=$("$flood" --to 127.0.0.1:"$to" --listen 127.0.0.1:"$out" --seconds "$seconds" \
    --threads "$threads" "$@")
  after=$(wait_ns "$pid")
  echo "$(echo "$line" | field forwarded_per_s) $(((after - before) / 1000000))"
}

echo "lagbox benchmark: $lagbox, 64-byte datagrams, $seconds s per run, $runs runs each," \
  "$threads sender threads, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "datagrams/s forwarded (forwarder's CPU wait in ms during the run):"
declare -A rates waits med
for run in $(seq "$runs"); do
  for which in a b c; do
    case $which in
      a) result=$(measure "$relay_pid" "$relay_in" "$base") ;;
      b) result=$(measure "$quiet_pid" "$quiet_in" $((base + 1))) ;;
      c) result=$(measure "$plain_pid" "$plain_in" $((base + 2))) ;;
    esac
    rates[$which]="${rates[$which]:-} ${result% *}"
    waits[$which]="${waits[$which]:-} ${result#* }"
  done
  echo "  run $run: (a) $(echo "${rates[a]}" | awk '{print $NF}') ($(echo "${waits[a]}" | awk '{print $NF}') ms)" \
    " (b) $(echo "${rates[b]}" | awk '{print $NF}') ($(echo "${waits[b]}" | awk '{print $NF}') ms)" \
    " (c) $(echo "${rates[c]}" | awk '{print $NF}') ($(echo "${waits[c]}" | awk '{print $NF}') ms)"
done
for which in a b c; do
  med[$which]=$(echo "${rates[$which]}" | tr ' ' '\n' | grep . | median)
done
a=${med[a]} b=${med[b]} c=${med[c]}
echo "medians: (a) bare relay $a/s   (b) lagbox --quiet $b/s   (c) lagbox default $c/s"
awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN {
  printf "(b) / (a) = %.2f (target at least 0.80): %s\n", b / a, ((b >= 0.8 * a) ? "met" : "NOT met")
  printf "(b) / (c) = %.2f (target at least 5): %s\n", b / c, ((b >= 5 * c) ? "met" : "NOT met")
  printf "(a) / (c) = %.2f: the most (b) / (c) can be while (b) stays below its floor\n", a / c
}'

paced=$((b * 8 / 10))
echo "== paced sender at 80 % of (b): $paced/s for $seconds s through lagbox --quiet"
before=$(wait_ns "$quiet_pid")
line=$("$flood" --to 127.0.0.1:$quiet_in --listen 127.0.0.1:$((base + 1)) --seconds "$seconds" \
  --rate "$paced" --threads "$threads")
after=$(wait_ns "$quiet_pid")
lost=$(echo "$line" | field lost)
echo "  $line (CPU wait $(((after - before) / 1000000)) ms)"
echo "  lost $lost: $([ "$lost" = 0 ] && echo "target met" || echo "target NOT met")"

echo "== the same rate into a 1 s delay: lagbox --quiet's memory against the bytes it holds"
rss_before=$(awk '/^VmRSS:/ { print $2 }' "/proc/$quiet_pid/status")
"$flood" --to 127.0.0.1:$held_in --listen 127.0.0.1:$((base + 3)) --seconds "$seconds" \
  --rate "$paced" --threads "$threads" --wait-ms 2000 | sed 's/^/  /'
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$quiet_pid/status")
awk -v r="$paced" -v before="$rss_before" -v hwm="$hwm" 'BEGIN {
  held = r * 64 / 1024
  printf "  about %d datagrams held (%d KiB of payload); resident memory %d KiB before, peak %d KiB:", r, held, before, hwm
  printf " %.0f bytes per held datagram\n", (hwm - before) * 1024 / r
}'

echo "== default mode, fixed delay 100 ms, 1000/s for $seconds s: error of the delivered delay"
"$probe" --to 127.0.0.1:$fixed_in --listen 127.0.0.1:$((base + 4)) --count $((1000 * seconds)) \
  --rate 1000 --size 64 --wait-ms 1000 --expect-delay-ms 100 | sed 's/^/  /'
echo "== 1200-byte datagrams, a sender with segmentation offload (datagrams/s forwarded, CPU wait in ms)"
big=(--size 1200)
for run in $(seq "$runs"); do
  line="  run $run:"
  for which in d e f g h; do
    case $which in
      d) result=$(measure "$offload_pid" "$offload_in" $((base + 5)) "${big[@]}" --gso --gro) ;;
      e) result=$(measure "$quiet_pid" "$quiet_in" $((base + 1)) "${big[@]}" --gso --gro) ;;
      f) result=$(measure "$offload_pid" "$offload_in" $((base + 5)) "${big[@]}" --gso) ;;
      g) result=$(measure "$quiet_pid" "$quiet_in" $((base + 1)) "${big[@]}" --gso) ;;
      h) result=$(measure "$quiet_pid" "$quiet_in" $((base + 1)) "${big[@]}") ;;
    esac
    rates[$which]="${rates[$which]:-} ${result% *}"
    line="$line ($which) ${result% *} (${result#* } ms)"
  done
  echo "$line"
done
for which in d e f g h; do
  med[$which]=$(echo "${rates[$which]}" | tr ' ' '\n' | grep . | median)
done
d=${med[d]} e=${med[e]} f=${med[f]} g=${med[g]} h=${med[h]}
echo "medians: (d) offload relay $d/s  (e) lagbox --quiet $e/s  (f) offload relay, plain receiver $f/s"
echo "         (g) lagbox --quiet, plain receiver $g/s  (h) lagbox --quiet, no offload anywhere $h/s"
awk -v d="$d" -v e="$e" -v f="$f" -v g="$g" 'BEGIN {
  printf "(e) / (d) = %.2f (target at least 0.50): %s\n", e / d, ((e >= 0.5 * d) ? "met" : "NOT met")
  printf "(e) / 276000 = %.1f (target at least 5): %s\n", e / 276000, ((e >= 5 * 276000) ? "met" : "NOT met")
  printf "(g) / (f) = %.2f (target at least 0.80): %s\n", g / f, ((g >= 0.8 * f) ? "met" : "NOT met")
}'
# The drops column of lagbox's endpoint socket (b) in /proc/net/udp (local address in hex).
socket_drops() {
  awk -v port="$(printf '%04X' "$quiet_in")" '$2 == "0100007F:" port { print $NF }' /proc/net/udp
}
paced=$((e * 8 / 10))
echo "== paced sender with segmentation offload at 80 % of (e): $paced/s for $seconds s, receiver with receive offload"
drops_before=$(socket_drops)
line=$("$flood" --to 127.0.0.1:$quiet_in --listen 127.0.0.1:$((base + 1)) --seconds "$seconds" \
  --rate "$paced" --threads "$threads" "${big[@]}" --gso --gro)
drops_after=$(socket_drops)
lost=$(echo "$line" | field lost)
echo "  $line"
echo "  coalesced buffers dropped at lagbox's socket during the run: $((drops_after - drops_before))"
echo "  lost $lost: $([ "$lost" = 0 ] && echo "target met" || echo "target NOT met")"

if [ -s "$scratch/errors" ]; then
  echo "== standard error of the forwarders"
  cat "$scratch/errors"
fi
