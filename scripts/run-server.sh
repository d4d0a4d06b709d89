#!/usr/bin/env bash
# Builds the native server and runs it in console mode on port 22345.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target quenvar
exec build/linux/quenvar "$@"
