#!/usr/bin/env bash
# End-to-end agent load beside the store-level ingest figure, in one run and at the same fill of
# history (--fill-hours, default 6): first <build>/bench/ingest_bench with as many hosts as the
# throughput window has agents (--run-agents, 2000; InsertSnapshot called directly; its fill
# template is shared with ingest_bench's own default run), then <build>/bench/agent_load_bench
# against the real server binary over loopback, with --agents (3500) enrolled and filled: one
# window of --run-agents agents pushing faster than the server takes (their rate against the
# store's is what HTTP, JSON decoding, the key look-up and the connections cost), then the search
# for the largest fleet, up to --agents, that the server holds at a 10-second interval
# (--find-max; --no-find-max leaves it out) and a window at half of it. Ends with a summary.
# Usage: bench/agent_load/run.sh <builddir> [--no-find-max] [agent_load_bench arguments]
set -euo pipefail
build=$(cd "${1:?usage: run.sh <builddir> [--no-find-max] [agent_load_bench arguments]}" && pwd)
shift
load="$build/bench/agent_load_bench"
ingest="$build/bench/ingest_bench"
[ -x "$load" ] || { echo "agent_load: $load is not built" >&2; exit 1; }

agents=3500
run_agents=2000
fill_hours=6
args=()
find_max=(--find-max)
while [ $# -gt 0 ]; do
  case $1 in
    --no-find-max) find_max=(); shift; continue ;;
    --agents) agents=$2 ;;
    --run-agents) run_agents=$2; shift 2; continue ;;
    --fill-hours) fill_hours=$2 ;;
  esac
  args+=("$1")
  shift
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The value of key=... on the line that starts with prefix.
field() { sed -n "s/^$1.* $2=\([^ ]*\).*/\1/p" "$out/load.txt" | head -1; }

store_rate=""
if [ -x "$ingest" ]; then
  "$ingest" --hosts "$run_agents" --rounds 5 --fill-hours "$fill_hours" | tee "$out/ingest.txt"
  store_rate=$(awk '$1 == "InsertSnapshot" {print $2}' "$out/ingest.txt")
else
  echo "agent_load: $ingest is not built; no store-level figure to compare with" >&2
fi

status=0
"$load" --run ${find_max[@]+"${find_max[@]}"} --agents "$agents" --run-agents "$run_agents" \
  --fill-hours "$fill_hours" \
  ${args[@]+"${args[@]}"} | tee "$out/load.txt" || status=$?

http_rate=$(field "agent_load result:" snapshots_per_s)
echo "== agent_load summary ($fill_hours h fill)"
if [ -n "$http_rate" ]; then
  echo "end to end: $http_rate snapshots/s from $(field "agent_load result:" agents) agents" \
    "pushing as fast as answered" \
    "(p99 $(field "agent_load result:" p99_ms) ms, server CPU $(field "agent_load result:" cpu_pct)%," \
    "threads peak $(field "agent_load result:" threads_peak))"
fi
if [ -n "$store_rate" ] && [ -n "$http_rate" ]; then
  awk -v h="$http_rate" -v s="$store_rate" 'BEGIN {
    printf "store alone: %s snapshots/s: HTTP/store = %.2f\n", s, h / s
  }'
fi
max_agents=$(field "agent_load find-max result:" max_agents)
if [ -n "$max_agents" ]; then
  held=$(field "agent_load find-max result:" upper_bound_held)
  echo "largest fleet at a push every $(field "agent_load find-max result:" interval_ms) ms:" \
    "$max_agents agents$([ "$held" = 1 ] && echo " (the filled upper bound: at least that many)")," \
    "$(field "agent_load find-max result:" snapshots_per_s) snapshots/s," \
    "p99 $(field "agent_load find-max result:" p99_ms) ms," \
    "server threads peak $(field "agent_load find-max result:" threads_peak)," \
    "CPU $(field "agent_load find-max result:" cpu_pct)%"
  if [ -n "$store_rate" ]; then
    awk -v m="$(field "agent_load find-max result:" snapshots_per_s)" -v s="$store_rate" 'BEGIN {
      printf "held/store = %.2f\n", m / s
    }'
  fi
fi
half_agents=$(field "agent_load half-load result:" agents)
if [ -n "$half_agents" ]; then
  echo "half load ($half_agents agents): p99 $(field "agent_load half-load result:" p99_ms) ms," \
    "p50 $(field "agent_load half-load result:" p50_ms) ms," \
    "CPU $(field "agent_load half-load result:" cpu_pct)%"
fi
exit $status
