#!/usr/bin/env bash
# "backup" of a seeded store (200 hosts, two days at 60 s): with and without --skip-verify, the
# megabytes of database copied per second, the archive's size against the databases' and the
# peak resident memory of the tool; then the same under the real server taking agent pushes,
# against the push latency without a backup (see the end).
# Data lives under /var/tmp and is deleted on the way out.
# Usage: [AGENTS=N] bench/backup_bench/run.sh <builddir>
set -euo pipefail
build=$(cd "${1:?usage: run.sh <builddir>}" && pwd)
bin="$build/cmd/server/quillfern-server"
[ -x "$bin" ] || { echo "backup_bench: $bin is not built" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "backup_bench: /usr/bin/time is not installed" >&2; exit 1; }

work=$(mktemp -d /var/tmp/qf-backup-XXXXXX)
trap 'rm -rf "$work"' EXIT
data="$work/data"
"$bin" seed -data-dir "$data" -hosts 200 -days 2 -interval 60 >"$work/seed.txt" 2>"$work/seed.err" ||
  { cat "$work/seed.txt" "$work/seed.err" >&2; exit 1; }
printf 'data_dir=%s\n' "$data" >"$work/server.conf"
db_bytes=$(find "$data" -name '*.db' -printf '%s\n' | awk '{s += $1} END {print s}')

for mode in verify skip-verify; do
  flags=()
  [ "$mode" = skip-verify ] && flags=(--skip-verify)
  rm -f "$work/a.tar.gz"
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$bin" backup --to "$work/a.tar.gz" -config "$work/server.conf" \
    ${flags[@]+"${flags[@]}"} >"$work/out.txt"
  end=$(date +%s.%N)
  archive=$(stat -c %s "$work/a.tar.gz")
  awk -v m="$mode" -v b="$db_bytes" -v a="$archive" -v s="$start" -v e="$end" -v r="$(cat "$work/rss")" \
    'BEGIN { t = e - s; printf "backup %-11s %.1f MB of database in %.2f s: %.1f MB/s, archive %.1f MB (%.1f%% of the databases), peak RSS %.1f MiB\n", m, b / 1e6, t, b / 1e6 / t, a / 1e6, 100 * a / b, r / 1024 }'
done

# Under load: agent_load_bench seeds its own data directory the same way before its server
# starts, and fills an hour of history for every series, the agents' own among them: new series
# share leaf pages for their first minutes, so pushes into them write a fraction of what they
# write once each series has pages of its own, and a window measured then is no baseline for
# one measured minutes later. Then four windows of $AGENTS agents (default 300) pushing once a
# second: without a backup, beside each kind of backup (started as the window's measurement
# starts), and without one again, so that a drift of the server itself shows. Each p99 beside a
# backup is set against the worse of the two windows without one. With that history the server
# here holds 300 a second with a p99 near 10 ms beside other builds; 600 it no longer holds.
agents=${AGENTS:-300}
load="$build/bench/agent_load_bench"
[ -x "$load" ] || { echo "backup_bench: $load is not built" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
"$load" --run --server "$bin" --agents "$agents" --interval-ms 1000 --warmup 10 --duration 60 \
  --fill-hours 1 \
  --before "'$bin' seed -data-dir \"\$QF_DATA_DIR\" -hosts 200 -days 2 -interval 60 >/dev/null" \
  --beside "'$here/beside.sh' '$bin' '$work/l.tar.gz' verify" \
  --beside "'$here/beside.sh' '$bin' '$work/l.tar.gz' skip-verify" \
  --beside "sleep 65" | tee "$work/load.txt"
p99() { sed -n "s/^agent_load $1result: .* p99_ms=\([^ ]*\) .*/\1/p" "$work/load.txt"; }
before=$(p99 "")
after=$(p99 "beside-3 ")
for i in 1 2; do
  with=$(p99 "beside-$i ")
  awk -v i="$i" -v b="$before" -v a="$after" -v w="$with" \
    'BEGIN { m = b > a ? b : a; printf "push p99 beside backup %d: %.2f ms against %.2f ms without (%.2f before, %.2f after): %.2fx\n", i, w, m, b, a, w / m }'
done
