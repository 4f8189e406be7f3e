#!/usr/bin/env bash
# veltmon reading a haldo-demo host, end to end: starts the host on a free loopback port (in
# a scratch directory, where its control_server.log goes), runs veltmon list, list -l, show,
# a few watch refreshes and one export to a textfile, then veltmon serve on a free port and
# one scrape of it with curl, then stops both with SIGTERM and shows the host's reports.
# Exits 0 when every step worked and the host left no block.
# Usage: scripts/veltmon_demo.sh <build dir>
set -u
build=${1:-}
if [ -z "$build" ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
veltmon=$(realpath "$build/tools/veltmon/veltmon")
demo=$(realpath "$build/tools/haldo-demo/haldo-demo")
for f in "$veltmon" "$demo"; do
  if [ ! -x "$f" ]; then
    echo "veltmon_demo: $f not found or not executable (build veltmon and haldo-demo)" >&2
    exit 2
  fi
done

scratch=$(mktemp -d)
pid=
# Stops the host: SIGTERM, then SIGKILL after 5 s, so the script never waits without a bound.
stop_host() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  host_status=$?
  pid=
}
serve_pid=
trap '[ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null; stop_host; rm -rf "$scratch"' EXIT

(cd "$scratch" && exec "$demo" --listen 127.0.0.1:0 </dev/null >"$scratch/host.out" 2>&1) &
pid=$!
for _ in $(seq 50); do  # at most 5 s for the first line
  [ -s "$scratch/host.out" ] && break
  sleep 0.1
done
address=$(head -n 1 "$scratch/host.out")
if ! [[ "$address" =~ ^127\.0\.0\.1:[0-9]+$ ]]; then
  echo "veltmon_demo: haldo-demo did not start" >&2
  cat "$scratch/host.out" >&2
  exit 1
fi
sed -n 2p "$scratch/host.out"

failed=0
step() {  # step TITLE COMMAND...
  echo "== $1"
  shift
  "$@" || { echo "veltmon_demo: FAILED: $*" >&2; failed=1; }
}
step "veltmon -c $address list" "$veltmon" -c "$address" list
step "veltmon -c $address list -l" "$veltmon" -c "$address" list -l
step "veltmon -c $address show berlin-1" "$veltmon" -c "$address" show berlin-1
step "veltmon -c $address watch tokyo-backup -i 0.5 -n 3" \
  "$veltmon" -c "$address" watch tokyo-backup -i 0.5 -n 3
step "veltmon -c $address export --textfile haldo.prom" \
  "$veltmon" -c "$address" export --textfile "$scratch/haldo.prom"
if [ -f "$scratch/haldo.prom" ]; then
  echo "$(grep -vc '^#' "$scratch/haldo.prom") series; the connection series of berlin-1:"
  grep '^haldo_connection_.*name="berlin-1"' "$scratch/haldo.prom"
fi

# The same series over HTTP, as Prometheus scrapes them.
echo "== veltmon -c $address serve --listen 127.0.0.1:0, and curl /metrics"
("$veltmon" -c "$address" serve --listen 127.0.0.1:0 </dev/null >"$scratch/serve.out" \
  2>"$scratch/serve.err") &
serve_pid=$!
for _ in $(seq 50); do  # at most 5 s for the first line
  [ -s "$scratch/serve.out" ] && break
  sleep 0.1
done
exporter=$(head -n 1 "$scratch/serve.out")
if [[ "$exporter" =~ ^127\.0\.0\.1:[0-9]+$ ]] &&
  curl -sf "http://$exporter/metrics" >"$scratch/scrape.prom"; then
  sed -n 2p "$scratch/serve.out"
  echo "$(grep -vc '^#' "$scratch/scrape.prom") series; the exporter's own:"
  grep -E '^haldo_(up|scrape_duration_seconds|exporter_build_info)' "$scratch/scrape.prom"
else
  echo "veltmon_demo: FAILED: veltmon serve did not answer a scrape" >&2
  cat "$scratch/serve.err" >&2
  failed=1
fi
kill "$serve_pid" 2>/dev/null
wait "$serve_pid" || { echo "veltmon_demo: FAILED: veltmon serve did not stop cleanly" >&2; failed=1; }
serve_pid=

host_status=1
stop_host
echo "== haldo-demo stopped with SIGTERM (status $host_status)"
tail -n +3 "$scratch/host.out"
if [ "$host_status" -ne 0 ] || ! grep -q "^No unfreed memory blocks\.$" "$scratch/host.out"; then
  echo "veltmon_demo: FAILED: haldo-demo did not stop cleanly" >&2
  failed=1
fi
[ "$failed" -eq 0 ] && echo "veltmon_demo: OK"
exit "$failed"
