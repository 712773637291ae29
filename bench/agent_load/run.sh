#!/usr/bin/env bash
# End-to-end agent load beside the store-level ingest figure, in one run and at the same fill of
# history (--fill-hours, default 6): first <build>/bench/ingest_bench with as many hosts as agents
# (InsertSnapshot called directly), then <build>/bench/agent_load_bench against the real server
# binary over loopback: one window of every agent pushing (their rate against the store's is what
# HTTP, JSON decoding, the key look-up and the connections cost), then the search for the largest
# fleet the server holds at a 10-second interval (--find-max; --no-find-max leaves it out).
# Usage: bench/agent_load/run.sh <builddir> [--no-find-max] [agent_load_bench arguments]
set -euo pipefail
build=$(cd "${1:?usage: run.sh <builddir> [--no-find-max] [agent_load_bench arguments]}" && pwd)
shift
load="$build/bench/agent_load_bench"
ingest="$build/bench/ingest_bench"
[ -x "$load" ] || { echo "agent_load: $load is not built" >&2; exit 1; }

agents=1000
fill_hours=6
ingest_args=()
args=()
find_max=(--find-max)
while [ $# -gt 0 ]; do
  case $1 in
    --no-find-max) find_max=(); shift; continue ;;
    --agents) agents=$2 ;;
    --fill-hours) fill_hours=$2 ;;
    --fill-cache) ingest_args+=(--fill-cache "$2") ;;
  esac
  args+=("$1")
  shift
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

store_rate=""
if [ -x "$ingest" ]; then
  "$ingest" --hosts "$agents" --rounds 5 --fill-hours "$fill_hours" ${ingest_args[@]+"${ingest_args[@]}"} |
    tee "$out/ingest.txt"
  store_rate=$(awk '$1 == "InsertSnapshot" {print $2}' "$out/ingest.txt")
else
  echo "agent_load: $ingest is not built; no store-level figure to compare with" >&2
fi

status=0
"$load" --run ${find_max[@]+"${find_max[@]}"} --agents "$agents" --fill-hours "$fill_hours" \
  ${args[@]+"${args[@]}"} | tee "$out/load.txt" || status=$?
http_rate=$(sed -n 's/^agent_load result: snapshots_per_s=\([0-9.]*\).*/\1/p' "$out/load.txt")
max_rate=$(sed -n 's/^agent_load find-max result: max_agents=[0-9]* snapshots_per_s=\([0-9.]*\).*/\1/p' "$out/load.txt")
if [ -n "$store_rate" ] && [ -n "$http_rate" ]; then
  awk -v h="$http_rate" -v s="$store_rate" -v f="$fill_hours" 'BEGIN {
    printf "agent_load: end to end %s snapshots/s, store alone %s snapshots/s: HTTP/store = %.2f (%s h fill)\n", h, s, h / s, f
  }'
fi
if [ -n "$store_rate" ] && [ -n "$max_rate" ]; then
  awk -v m="$max_rate" -v s="$store_rate" -v f="$fill_hours" 'BEGIN {
    printf "agent_load: the largest fleet held pushes %s snapshots/s, store alone %s snapshots/s: held/store = %.2f (%s h fill)\n", m, s, m / s, f
  }'
fi
exit $status
