#!/usr/bin/env bash
# Installs what is missing, builds the native, sanitizer and Windows builds,
# runs every test suite, and runs each fuzzer briefly so a regression that
# crashes at once is caught (scripts/fuzz.sh runs them longer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=${QUENVAR_JOBS:-2}

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
ctest --preset linux -j 1

cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs" --target unit_tests integration_tests
ctest --preset linux-asan -R '^(unit|integration)\.' -j 2

cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs" --target integration_tests
ctest --preset linux-tsan -R '^integration\.' -j 1

scripts/fuzz.sh "${QUENVAR_FUZZ_SECONDS:-5}"
