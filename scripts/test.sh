#!/usr/bin/env bash
# Builds and passes every test: the formatting check, the normal build with GCC, the
# ASan+UBSan build with Clang (so both compilers build every target warning-free and run every
# test), and the TSan build of the suites that start threads. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/check_format.sh
jobs=$(nproc)
for preset in dev asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  GTEST_DEATH_TEST_STYLE=threadsafe ctest --preset "$preset" -j "$jobs"
done
