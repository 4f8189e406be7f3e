#!/usr/bin/env bash
# Short end-to-end run of lagbox: starts it on examples/lagbox.conf, sends a handful of
# datagrams through its net_debug endpoint (127.0.0.1:19400 -> 127.0.0.1:9400) and two to
# its direct endpoint (127.0.0.1:9401, which circulates them until a rule drops them),
# prints lagbox's trace and stops it. Then one impaired run: lagbox --quiet --seed 1
# --stats 1 on examples/lagbox-impaired.conf (a 10 Mbit/s uplink with loss bursts, an MTU
# and kept order; a noisy downlink that duplicates and corrupts), 2000 datagrams through
# each direction, and its statistics, printed once more when SIGTERM ends it. Last, a
# two-way run on examples/lagbox-twoway.conf: a client (peer A) behind lagbox's NAT talks to
# a server (peer B) that answers the source address; halfway through, SIGUSR1 moves the
# client's mapping to a new source port, as when a laptop changes networks.
# Exits 0 when lagbox forwarded datagrams in every run.
# Usage: scripts/lagbox_demo.sh <build dir | path of the lagbox binary>
# The build dir is one configured from this tree (udp_probe is built beside lagbox).
set -u
here=$(cd "$(dirname "$0")" && pwd)
config="$here/../examples/lagbox.conf"
impaired="$here/../examples/lagbox-impaired.conf"
twoway="$here/../examples/lagbox-twoway.conf"
target=${1:-}
if [ -z "$target" ]; then
  echo "usage: $0 <build dir | path of the lagbox binary>" >&2
  exit 2
fi
if [ -d "$target" ]; then
  lagbox="$target/tools/lagbox/lagbox"
else
  lagbox=$target
fi
probe="$(dirname "$lagbox")/udp_probe"
echo_tool="$(dirname "$lagbox")/udp_echo"
for f in "$lagbox" "$probe" "$echo_tool"; do
  if [ ! -x "$f" ]; then
    echo "lagbox_demo: $f not found or not executable (build the lagbox, udp_probe and udp_echo targets)" >&2
    exit 2
  fi
done

trace=$(mktemp)
errors=$(mktemp)
pid=
status=0
# Stops lagbox: SIGTERM, then SIGKILL after 2 s (a SIGTERM ignored by whoever started this
# script is ignored by lagbox too), so the script never waits for it without a bound. Its
# exit status is left in $status (137 when it had to be killed).
stop_lagbox() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 20); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=$?
  pid=
}
cleanup() {
  stop_lagbox
  rm -f "$trace" "$errors"
}
trap cleanup EXIT

# start_lagbox ARG...: starts lagbox in the background and waits (at most 5 s) for its loop.
start_lagbox() {
  "$lagbox" "$@" >"$trace" 2>"$errors" </dev/null &
  pid=$!
  for _ in $(seq 50); do
    grep -q "Starting main loop" "$trace" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "lagbox_demo: lagbox did not start on ${*: -1}" >&2
  cat "$trace" "$errors" >&2
  exit 1
}

start_lagbox "$config"

echo "== 8 datagrams to the net_debug endpoint 127.0.0.1:19400, received on 127.0.0.1:9400"
"$probe" --to 127.0.0.1:19400 --listen 127.0.0.1:9400 --count 8 --rate 20 --wait-ms 1000 \
  --verbose --min-received 1
probe_status=$?
echo "== 2 datagrams to the direct endpoint 127.0.0.1:9401 (it sends them to itself)"
"$probe" --to 127.0.0.1:9401 --count 2 --rate 20
sleep 1  # long enough for circulating datagrams to die out (each pass drops 40%)

stop_lagbox
echo "== lagbox trace"
cat "$trace"
if [ -s "$errors" ]; then
  echo "== lagbox standard error"
  cat "$errors"
fi
if [ "$probe_status" -ne 0 ] || ! grep -q "^\[PACKET\] Forwarded" "$trace"; then
  echo "lagbox_demo: FAILED (nothing was forwarded)" >&2
  exit 1
fi
echo "lagbox_demo: trace run OK ($(grep -c '^\[PACKET\] Forwarded' "$trace") datagrams forwarded," \
  "$(grep -c 'DROPPED' "$trace") dropped)"

echo "== impaired run: lagbox --quiet --seed 1 --stats 1 examples/lagbox-impaired.conf"
start_lagbox --quiet --seed 1 --stats 1 "$impaired"
echo "== 2000 datagrams of 200 bytes at 1000/s up (127.0.0.1:19500 -> 127.0.0.1:9500)"
"$probe" --to 127.0.0.1:19500 --listen 127.0.0.1:9500 --count 2000 --rate 1000 --size 200 \
  --wait-ms 500 --min-received 1
up_status=$?
echo "== 2000 datagrams of 200 bytes at 1000/s down (127.0.0.1:19501 -> 127.0.0.1:9501)"
"$probe" --to 127.0.0.1:19501 --listen 127.0.0.1:9501 --count 2000 --rate 1000 --size 200 \
  --wait-ms 500 --min-received 1
down_status=$?
stop_lagbox
echo "== lagbox output (no per-datagram lines under --quiet)"
cat "$trace"
echo "== lagbox statistics (standard error; the last round printed on SIGTERM)"
cat "$errors"
if [ "$up_status" -ne 0 ] || [ "$down_status" -ne 0 ] || [ "$status" -ne 0 ] ||
  ! grep -q "^\[STATS\] 127.0.0.1:19500 received=2000 " "$errors"; then
  echo "lagbox_demo: FAILED (the impaired run did not forward, or did not end with its statistics)" >&2
  exit 1
fi
echo "lagbox_demo: impaired run OK"

echo "== two-way run: lagbox --quiet --seed 1 --stats 1 examples/lagbox-twoway.conf"
start_lagbox --quiet --seed 1 --stats 1 "$twoway"
served=$(mktemp)
"$echo_tool" --serve 127.0.0.1:9600 --seconds 4 >"$served" &
server_pid=$!
echo "== peer A sends 600 datagrams of 200 bytes at 200/s to 127.0.0.1:19600; peer B at 127.0.0.1:9600 answers"
"$echo_tool" --to 127.0.0.1:19600 --count 600 --rate 200 --size 200 --wait-ms 300 &
client_pid=$!
sleep 1.5
echo "== SIGUSR1 halfway: the NAT moves the mapping to a new source port"
kill -USR1 "$pid"
wait "$client_pid"
client_status=$?
wait "$server_pid"
echo "   peer B: $(cat "$served") (two sources: before and after the move)"
rm -f "$served"
stop_lagbox
echo "== lagbox output"
cat "$trace"
echo "== lagbox statistics (the endpoint's way up, then its way back)"
cat "$errors"
if [ "$client_status" -ne 0 ] || [ "$status" -ne 0 ] ||
  ! grep -q "^\[NAT\] Rebound 1 mappings" "$trace" ||
  ! grep -q "^\[STATS\] 127.0.0.1:19600 reply received=" "$errors"; then
  echo "lagbox_demo: FAILED (the two-way run got no answers, or did not move its mapping)" >&2
  exit 1
fi
echo "lagbox_demo: OK"
