#!/usr/bin/env bash
# One "backup" of the live store that agent_load_bench runs beside a window (QF_DATA_DIR and
# QF_CONFIG come from it): its megabytes of database per second and peak resident memory.
# Usage: beside.sh <server binary> <archive> verify|skip-verify
set -euo pipefail
bin=$1 archive=$2 mode=$3
flags=()
[ "$mode" = skip-verify ] && flags=(--skip-verify)
db_bytes=$(find "$QF_DATA_DIR" -name '*.db' -printf '%s\n' | awk '{s += $1} END {print s}')
rm -f "$archive"
start=$(date +%s.%N)
/usr/bin/time -f '%M' -o "$archive.rss" "$bin" backup --to "$archive" -config "$QF_CONFIG" \
  ${flags[@]+"${flags[@]}"} >/dev/null
end=$(date +%s.%N)
awk -v m="$mode" -v b="$db_bytes" -v a="$(stat -c %s "$archive")" -v s="$start" -v e="$end" \
  -v r="$(cat "$archive.rss")" \
  'BEGIN { t = e - s; printf "backup under load %-11s %.1f MB of database in %.2f s: %.1f MB/s, archive %.1f MB (%.1f%%), peak RSS %.1f MiB\n", m, b / 1e6, t, b / 1e6 / t, a / 1e6, 100 * a / b, r / 1024 }'
rm -f "$archive" "$archive.rss"
