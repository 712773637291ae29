#!/usr/bin/env bash
# Starts the server binary on a configuration file (used by make run); it runs until SIGTERM or
# SIGINT (Ctrl-C).
set -euo pipefail
bin=$1
conf=$2
exec "$bin" -config "$conf"
