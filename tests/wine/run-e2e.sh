#!/usr/bin/env bash
# Runs the end-to-end suite against the cross-built quenvar.exe under Wine.
# Usage: run-e2e.sh E2E_TEST_BINARY QUENVAR_EXE
set -euo pipefail
tests=$(realpath "$1") exe=$(realpath -m "$2")
if ! command -v wine >/dev/null; then
  echo "SKIPPED: wine is not installed, the Windows executable was not run"; exit 77
fi
if [ ! -f "$exe" ]; then
  echo "FAILED: $exe is missing: build it with 'cmake --preset windows && cmake --build --preset windows'"; exit 1
fi
# A prefix of our own, so the wineserver we keep alive and end is ours alone.
export WINEPREFIX=${QUENVAR_WINEPREFIX:-$(dirname "$exe")/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# Kept alive between the test's many starts; one may already run for this
# prefix, which is as good.
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
# The test build beside it calls the fake upstream the tests run on
# 127.0.0.1:22346 and trusts the CA they write into fixture-ca/.
QUENVAR_COMMAND="wine $exe" \
QUENVAR_FIXTURE_COMMAND="wine $(dirname "$exe")/quenvar_fixture.exe" \
QUENVAR_FIXTURE_CA_DIR="$(dirname "$exe")/fixture-ca" \
  "$tests" --gtest_filter='-nativeOnly.*'
