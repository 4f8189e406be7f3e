#!/usr/bin/env bash
# The main job end to end: builds the optimised library and the programs it runs (not the
# test suites or the benchmarks), then runs queuetrial's report, looptrial's comparison, a
# short lagbox session that forwards datagrams, one impaired lagbox run with its
# statistics and a two-way run through its NAT, and veltmon reading a haldo-demo host (list,
# list -l, show, a few watch refreshes, one export, and veltmon serve answering a scrape).
# Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" \
  --target queuetrial looptrial lagbox udp_probe udp_echo veltmon haldo-demo
echo "=== queuetrial ==="
build/release/tools/queuetrial/queuetrial
echo "=== looptrial ==="
build/release/tools/looptrial/looptrial
echo "=== lagbox ==="
scripts/lagbox_demo.sh build/release
echo "=== veltmon and haldo-demo ==="
scripts/veltmon_demo.sh build/release
