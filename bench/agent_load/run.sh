#!/usr/bin/env bash
# End-to-end agent load beside the store-level ingest figure, in one run: first
# <build>/bench/ingest_bench with as many hosts as agents (InsertSnapshot called directly), then
# <build>/bench/agent_load_bench against the real server binary over loopback, and the ratio of
# the two rates (what HTTP, JSON decoding, the key look-up and the connections cost).
# Usage: bench/agent_load/run.sh <builddir> [agent_load_bench arguments]
set -euo pipefail
build=$(cd "${1:?usage: run.sh <builddir> [agent_load_bench arguments]}" && pwd)
shift
load="$build/bench/agent_load_bench"
ingest="$build/bench/ingest_bench"
[ -x "$load" ] || { echo "agent_load: $load is not built" >&2; exit 1; }

agents=2000
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = --agents ] && agents=${args[$((i + 1))]}
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

store_rate=""
if [ -x "$ingest" ]; then
  "$ingest" --hosts "$agents" --rounds 5 | tee "$out/ingest.txt"
  store_rate=$(awk '$1 == "InsertSnapshot" {print $2}' "$out/ingest.txt")
else
  echo "agent_load: $ingest is not built; no store-level figure to compare with" >&2
fi

status=0
"$load" --run "$@" | tee "$out/load.txt" || status=$?
http_rate=$(sed -n 's/^agent_load result: snapshots_per_s=\([0-9.]*\).*/\1/p' "$out/load.txt")
if [ -n "$store_rate" ] && [ -n "$http_rate" ]; then
  awk -v h="$http_rate" -v s="$store_rate" 'BEGIN {
    printf "agent_load: end to end %s snapshots/s, store alone %s snapshots/s: HTTP/store = %.2f\n", h, s, h / s
  }'
fi
exit $status
