#!/usr/bin/env bash
# The main job end to end: builds the optimised library and programs, then runs queuetrial's
# report, looptrial's comparison and a short lagbox session that forwards datagrams.
# Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
echo "=== queuetrial ==="
build/release/tools/queuetrial/queuetrial
echo "=== looptrial ==="
build/release/tools/looptrial/looptrial
echo "=== lagbox ==="
scripts/lagbox_demo.sh build/release
