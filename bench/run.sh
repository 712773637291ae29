#!/usr/bin/env bash
# Runs every benchmark program of a build directory, one after another.
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
ran=0
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
  ran=1
done
[ "$ran" = 1 ] || echo "no benchmarks built"
