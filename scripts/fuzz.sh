#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz: clang, ASan, UBSan) and
# runs each for a bounded time, starting from its seeds in tests/fuzz/corpus.
# What a run learns goes to build/linux-fuzz/corpus/<target>; a crash leaves
# its input in build/linux-fuzz/findings/ and makes the script fail.
#
# Usage: scripts/fuzz.sh [seconds per target] [target...]
#   default: 60 seconds each, every target. CI runs each for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "${QUENVAR_JOBS:-2}"

build=build/linux-fuzz
mkdir -p "$build/findings"
status=0
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  log="$build/findings/$target.log"
  # -close_fd_mask=1: the server's request lines on standard output are noise
  # here. Inputs stay small; a head or body past a few KiB adds nothing the
  # seeds do not reach.
  if "$build/$target" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
      "$build/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds}s, no finding"
  else
    echo "$target: FINDING — see $log" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"
