#!/usr/bin/env bash
# Benchmark of datagram forwarding on loopback, payloads of 64 and 1200 bytes. udp_flood
# offers as much as its sender threads can send and counts what arrives; the forwarders:
#   (a) bare relays written for the benchmark (tools/lagbox/udp_relay): one call per datagram
#       (a1), 64 per call (a2), receive offload in and segmentation offload out (a3);
#   (b) examples/udp_forward -p: the loop with socket_recvfrom / socket_sendto;
#   (c) udp_forward -G -R: the loop with the batch calls, no offload;
#   (d) udp_forward: the batch calls with both offloads;
#   (e) bench/uv_forward, libuv's best on the same job (UV_UDP_RECVMMSG, uv_udp_try_send),
#       when libuv was found at build time.
# In the rows that use offloads, (a3) and (d), the sender uses segmentation offload and the
# receiver receive offload (udp_flood --gso --gro); the others get a plain sender and
# receiver. Every forwarder runs pinned to a CPU of its own (the last one), udp_flood on the
# others. The rows are measured interleaved, a1, a2, ..., e, a1, ..., and the medians of the
# runs are printed; beside each rate stands the forwarder's time spent waiting for a CPU
# during the run (/proc/PID/schedstat, second field), which says how much of a swing was
# the machine. Last, the targets: (c) at least 90 % of (a2); (d) at least 80 % of (a3) and
# at least 4 times (b) at 1200 bytes; (d) at or above (e).
# Use an optimised build: cmake --preset release && cmake --build --preset release.
# Usage: bench/udp_bench.sh <build dir> [seconds per run] [runs] [sender threads]
set -u
. "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
bench_args 2 "$@"
flood=$build/tools/lagbox/udp_flood relay=$build/tools/lagbox/udp_relay
forward=$build/bench/udp_forward uv=$build/bench/uv_forward
for f in "$flood" "$relay" "$forward"; do
  [ -x "$f" ] || { echo "udp_bench: $f not found (build udp_flood, udp_relay, udp_forward)" >&2; exit 2; }
done
rows="a1 a2 a3 b c d"
if [ -x "$uv" ]; then rows="$rows e"; else echo "udp_bench: no $uv (libuv not found): row (e) left out"; fi
cpus=$(nproc)
if [ "$cpus" -lt 2 ]; then echo "udp_bench: needs two CPUs at least" >&2; exit 2; fi
pin=$((cpus - 1))                            # the forwarders' CPU
others=0-$((cpus - 2))                       # udp_flood's

bench_scratch

declare -A pid_of in_of
# Ports: base + 100 + i is row i's forwarder, base + i where its datagrams arrive.
start_forwarders() {
  local i=0 row in out
  for row in $rows; do
    in=$((base + 100 + i)) out=127.0.0.1:$((base + i))
    case $row in
      a1) exec taskset -c $pin "$relay" --mode single 127.0.0.1:$in $out ;;
      a2) exec taskset -c $pin "$relay" 127.0.0.1:$in $out ;;
      a3) exec taskset -c $pin "$relay" --mode offload 127.0.0.1:$in $out ;;
      b) exec taskset -c $pin "$forward" -p -l 127.0.0.1:$in -f $out ;;
      c) exec taskset -c $pin "$forward" -G -R -l 127.0.0.1:$in -f $out ;;
      d) exec taskset -c $pin "$forward" -l 127.0.0.1:$in -f $out ;;
      e) exec taskset -c $pin "$uv" 127.0.0.1:$in $out ;;
    esac >>"$scratch/output" 2>>"$scratch/errors" </dev/null &
    pids+=($!)
    pid_of[$row]=$! in_of[$row]=$in
    i=$((i + 1))
  done
}
bench_start udp_bench start_forwarders

offloaded() { [ "$1" = a3 ] || [ "$1" = d ]; }

# One flood of size-byte datagrams through row's forwarder: prints "rate wait_ms".
measure() {
  local row=$1 size=$2 i=$3 before after line extra=()
  offloaded "$row" && extra=(--gso --gro)
  before=$(wait_ns "${pid_of[$row]}")
  line=$(taskset -c "$others" "$flood" --to 127.0.0.1:"${in_of[$row]}" \
    --listen 127.0.0.1:$((base + i)) --seconds "$seconds" --threads "$threads" --size "$size" \
    "${extra[@]}")
  after=$(wait_ns "${pid_of[$row]}")
  echo "$(echo "$line" | field forwarded_per_s) $(((after - before) / 1000000))"
}

declare -A label=([a1]="(a1) bare relay, one call per datagram" [a2]="(a2) bare relay, 64 per call"
  [a3]="(a3) bare relay, offloads" [b]="(b) loop, socket_recvfrom/sendto"
  [c]="(c) loop, batch calls, no offload" [d]="(d) loop, batch calls, both offloads"
  [e]="(e) libuv 1.44, recvmmsg + try_send")
echo "udp_bench: $seconds s per run, $runs runs, $threads sender threads, $cpus CPUs" \
  "(forwarders on CPU $pin), load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "$(uname -r), $(date -u +%Y-%m-%d)"
declare -A med wmed
for size in 64 1200; do
  declare -A rates=() waits=()
  for run in $(seq "$runs"); do
    i=0
    for row in $rows; do
      result=$(measure "$row" "$size" "$i")
      rates[$row]="${rates[$row]:-} ${result% *}"
      waits[$row]="${waits[$row]:-} ${result#* }"
      i=$((i + 1))
    done
  done
  echo
  echo "$size-byte payloads: datagrams/s forwarded, median of $runs (each run; forwarder's CPU wait in ms)"
  for row in $rows; do
    med[$size$row]=$(echo "${rates[$row]}" | tr ' ' '\n' | grep . | median)
    wmed[$size$row]=$(echo "${waits[$row]}" | tr ' ' '\n' | grep . | median)
    printf '  %-40s %9s/s %6.2f Gbit/s   runs:%s   wait ms:%s\n' "${label[$row]}" \
      "${med[$size$row]}" "$(echo "${med[$size$row]} $size" | awk '{ print $1 * $2 * 8 / 1e9 }')" \
      "${rates[$row]}" "${waits[$row]}"
  done
done

echo
echo "targets (medians):"
for size in 64 1200; do
  awk -v s="$size" -v a2="${med[${size}a2]}" -v a3="${med[${size}a3]}" -v b="${med[${size}b]}" \
    -v c="${med[${size}c]}" -v d="${med[${size}d]}" -v e="${med[${size}e]:-}" 'BEGIN {
    printf "  %4d B: (c)/(a2) = %.2f (at least 0.90): %s\n", s, c / a2, (c >= 0.9 * a2) ? "met" : "NOT met"
    printf "  %4d B: (d)/(a3) = %.2f (at least 0.80): %s\n", s, d / a3, (d >= 0.8 * a3) ? "met" : "NOT met"
    if (s == 1200) printf "  %4d B: (d)/(b)  = %.2f (at least 4): %s\n", s, d / b, (d >= 4 * b) ? "met" : "NOT met"
    if (e != "") printf "  %4d B: (d)/(e)  = %.2f (at least 1): %s\n", s, d / e, (d >= e) ? "met" : "NOT met"
  }'
done
bench_show_errors
