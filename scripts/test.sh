#!/usr/bin/env bash
# Builds and passes every test: the formatting check, the normal build (GCC, then Clang), the
# ASan+UBSan build, and the TSan build for the suites that start threads. Installs what is
# missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/check_format.sh
jobs=$(nproc)
for preset in dev clang asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  GTEST_DEATH_TEST_STYLE=threadsafe ctest --preset "$preset" -j "$jobs"
done
