#!/usr/bin/env bash
# The project's own benchmark: "seed" and then "bench" of the real binary in two profiles,
# standard (the defaults: 10 hosts, one day at 30 s) and large (200 hosts, two days at 60 s),
# beside <build>/bench/tsdb_write_bench in the same run. Prints per profile the seed's samples
# per second and peak resident memory, the bytes on disk per sample, the tick and query lines
# of "bench", and the seed's rate as a share of the time-series writer's.
# Data lives under /var/tmp and is deleted on the way out.
# Usage: bench/fleet/run.sh <builddir>
set -euo pipefail
build=$(cd "${1:?usage: run.sh <builddir>}" && pwd)
bin="$build/cmd/server/quillfern-server"
tsdb="$build/bench/tsdb_write_bench"
[ -x "$bin" ] || { echo "fleet: $bin is not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "fleet: /usr/bin/time is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /var/tmp/qf-fleet-XXXXXX)
trap 'rm -rf "$work"' EXIT

writer_rate=""
if [ -x "$tsdb" ]; then
  "$tsdb" -reads 200 -dir "$work/tsdb" | tee "$work/tsdb.txt"
  writer_rate=$(sed -n 's/^tsdb writer, raw + 3 rollups: *\([0-9.]*\) samples\/s.*/\1/p' "$work/tsdb.txt")
  rm -rf "$work/tsdb"
else
  echo "fleet: $tsdb is not built; no writer rate to compare with" >&2
fi

profile() {  # name seed-arguments...
  local name=$1
  shift
  local data="$work/$name"
  echo "-- $name: seed $*"
  # The Store's own log (migrations of the new fleet.db) is shown only when seed fails.
  /usr/bin/time -f '%M' -o "$work/$name.rss" "$bin" seed -data-dir "$data" "$@" \
    >"$work/$name.seed" 2>"$work/$name.err" || { cat "$work/$name.seed" "$work/$name.err" >&2; return 1; }
  grep -v ' written (' "$work/$name.seed"
  local line rate samples rss bytes
  line=$(grep '^seeded ' "$work/$name.seed")
  rate=$(sed -n 's/.*(\([0-9]*\) samples\/sec)$/\1/p' <<<"$line")
  samples=$(sed -n 's/^seeded [0-9]* hosts, [0-9]* series, \([0-9]*\) samples.*/\1/p' <<<"$line")
  rss=$(tail -1 "$work/$name.rss")
  bytes=$(du -sb "$data" | cut -f1)
  echo "-- $name: bench"
  "$bin" bench -data-dir "$data" 2>&1 | grep -v '^$'
  awk -v n="$name" -v r="$rate" -v s="$samples" -v k="$rss" -v b="$bytes" -v w="$writer_rate" 'BEGIN {
    printf "fleet %s: seed %d samples/s, peak RSS %.1f MiB, %.2f bytes on disk per sample", n, r, k / 1024, b / s
    if (w != "") printf ", seed/tsdb writer = %.2f", r / w
    printf "\n"
  }'
  rm -rf "$data"
}

profile standard
profile large -hosts 200 -days 2 -interval 60
