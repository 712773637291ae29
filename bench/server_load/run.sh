#!/usr/bin/env bash
# Load check of the real server: starts <build>/cmd/server/quillfern-server on a temporary
# configuration and data directory on 127.0.0.1, runs "wrk -t8 -c1000 -d10s" (1,000 keep-alive
# connections for 10 seconds) against a static file with its content-hash version and against a
# small JSON route (the host list, as the console credential over HTTP Basic), prints requests
# per second and errors of each, and stops the server with SIGTERM.
# Usage: bench/server_load/run.sh <builddir>
set -euo pipefail
build=$(cd "${1:?usage: run.sh <builddir>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/cmd/server/quillfern-server"
[ -x "$bin" ] || { echo "server_load: $bin is not built" >&2; exit 1; }
for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "server_load: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done

# 1000 connections on each side, plus the server's own files.
want=65536
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then ulimit -Hn "$want" 2>/dev/null || want=$hard; fi
ulimit -n "$want"

out=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$out"' EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')
printf 'listen=127.0.0.1:%s\ndata_dir=%s/data\nadmin_username=bench\nadmin_password=%s\n' \
  "$port" "$out" "$password" >"$out/server.conf"
chmod 600 "$out/server.conf"
"$bin" -config "$out/server.conf" >"$out/server.out" 2>"$out/server.err" &
pid=$!
for _ in $(seq 200); do
  grep -q 'quillfern-server: listening on ' "$out/server.err" 2>/dev/null && break
  sleep 0.05
done
grep -q 'quillfern-server: listening on ' "$out/server.err" ||
  { echo "server_load: the server did not start" >&2; cat "$out/server.err" >&2; exit 1; }
base="http://127.0.0.1:$port"

hash=$(sha256sum "$here/../../static/favicon.svg" | cut -c1-10)
auth="Authorization: Basic $(printf 'bench:%s' "$password" | base64 -w0)"
json_status=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$base/api/v1/hosts")

status=0
run() {  # name path [header]
  local name=$1 path=$2
  shift 2
  wrk -t8 -c1000 -d10s --latency "$@" "$base$path" >"$out/wrk.txt" 2>&1 || true
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out/wrk.txt")
  total=$(awk '/requests in/ {print $1}' "$out/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$out/wrk.txt")
  sockerr=$(sed -n 's/^ *Socket errors: *//p' "$out/wrk.txt")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out/wrk.txt")
  printf 'server_load %-8s %-36s %10s req/s  %10s requests  p99 %-8s socket errors: %s  non-2xx: %s\n' \
    "$name" "$path" "${rps:-?}" "${total:-?}" "${p99:-?}" "${sockerr:-none}" "${non2xx:-0}"
  if [ -z "$rps" ] || [ -n "$sockerr" ] || [ -n "$non2xx" ]; then status=1; cat "$out/wrk.txt"; fi
}
run static "/static/favicon.svg?v=$hash"
if [ "$json_status" = 200 ]; then
  run json /api/v1/hosts -H "$auth"
else
  echo "server_load json     /api/v1/hosts answered $json_status, not 200: no JSON route to load yet" >&2
  status=1
fi

kill -TERM "$pid"
if ! wait "$pid"; then
  echo "server_load: the server did not stop cleanly" >&2
  status=1
fi
pid=
grep -q 'quillfern-server: stopped' "$out/server.err" || { cat "$out/server.err" >&2; status=1; }
exit $status
