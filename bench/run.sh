#!/usr/bin/env bash
# Runs every benchmark of a build directory: the programs <build>/bench/*_bench, then the
# scripts bench/*/run.sh (load checks that drive a server with an outside tool).
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
for s in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$s")")"
  "$s" "$build"
done
