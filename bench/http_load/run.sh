#!/usr/bin/env bash
# Load check of the HTTP server: starts <build>/bench/http_load_bench on 127.0.0.1, runs
# "wrk -t8 -c1000 -d10s" against a static file route and a small JSON route, prints requests
# per second and errors of each, and stops the server. Usage: bench/http_load/run.sh <builddir>
set -euo pipefail
build=$(cd "${1:?usage: run.sh <builddir>}" && pwd)
bin="$build/bench/http_load_bench"
[ -x "$bin" ] || { echo "http_load: $bin is not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "http_load: wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

# 1000 connections on each side, plus the server's own files.
want=65536
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then ulimit -Hn "$want" 2>/dev/null || want=$hard; fi
ulimit -n "$want"

out=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$out"' EXIT
"$bin" --serve 127.0.0.1:0 >"$out/server.out" 2>"$out/server.err" &
pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$out/server.out" 2>/dev/null && break
  sleep 0.05
done
addr=$(sed -n 's/^listening on //p' "$out/server.out")
[ -n "$addr" ] || { echo "http_load: the server did not start" >&2; cat "$out/server.err" >&2; exit 1; }

status=0
for route in /static/app.js /api/v1/ping; do
  wrk -t8 -c1000 -d10s "http://$addr$route" >"$out/wrk.txt" 2>&1 || true
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out/wrk.txt")
  total=$(awk '/requests in/ {print $1}' "$out/wrk.txt")
  sockerr=$(sed -n 's/^ *Socket errors: *//p' "$out/wrk.txt")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out/wrk.txt")
  printf 'http_load %-16s %10s req/s  %10s requests  socket errors: %s  non-2xx: %s\n' \
    "$route" "${rps:-?}" "${total:-?}" "${sockerr:-none}" "${non2xx:-0}"
  if [ -z "$rps" ] || [ -n "$sockerr" ] || [ -n "$non2xx" ]; then status=1; cat "$out/wrk.txt"; fi
done

kill -TERM "$pid"
wait "$pid" || { echo "http_load: the server did not stop cleanly" >&2; cat "$out/server.err" >&2; status=1; }
trap 'rm -rf "$out"' EXIT
exit $status
