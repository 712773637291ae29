#!/usr/bin/env bash
# Starts the server binary on a configuration file (used by make run).
set -euo pipefail
bin=$1
conf=$2
exec "$bin" version
