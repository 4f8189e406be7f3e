#!/usr/bin/env bash
# Runs promtool with the given arguments; status 77 (skipped) with a note when it is missing.
if ! command -v promtool >/dev/null; then
  echo "SKIPPED: promtool not found (scripts/deps.sh installs Debian's prometheus)"
  exit 77
fi
exec promtool "$@"
