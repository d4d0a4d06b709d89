#!/usr/bin/env bash
# The soak and fault run: quenvar_fixture against the fake upstream in its
# fault mode, under a mix of cheap requests (/hello, unknown paths, CORS
# preflights) and analysis chains whose upstream refuses, resets, stalls past
# the 10-second budget, shows an untrusted or misnamed certificate, sends a
# malformed envelope or a gzip bomb, or whose caller leaves mid-stream.
# Every reply is checked against what it must be; the server must stay up,
# keep its descriptors, and end on SIGINT.
#
# Usage: bench/soak.sh   (REQUESTS=1000000 DURATION_S=600; REQUESTS=20000 for a quick run)
# Other settings: CHEAP_CONNECTIONS=16 CHAIN_WORKERS=4 STALL_WORKERS=6 HEAVY_WORKERS=1
#   HEAVY_PAUSE_MS=500 PROBE_INTERVAL_US=10000 PAGE_BOMB_BYTES=16777216
#   ANALYSIS_BOMB_BYTES=134217728 ENVELOPE_BOMB_BYTES=268435456 BUILD_DIR=build/linux
# Loopback only; ports 22345 and 22346 must be free (run it in a network
# namespace of its own when others use them). Needs the native build:
# quenvar_fixture, fake_upstream_server and soak_driver.
set -euo pipefail
source "$(dirname "$0")/servers.sh"

build=${BUILD_DIR:-$benchDir/../build/linux}
requests=${REQUESTS:-1000000}
duration=${DURATION_S:-600}
pageBomb=${PAGE_BOMB_BYTES:-16777216}
analysisBomb=${ANALYSIS_BOMB_BYTES:-134217728}
envelopeBomb=${ENVELOPE_BOMB_BYTES:-268435456}
caDir=$build/fixture-ca
upstreamPid=""
programPid=""

for exe in quenvar_fixture fake_upstream_server soak_driver; do
  [[ -x $build/$exe ]] || die "missing $build/$exe: cmake --build --preset linux"
done
command -v curl >/dev/null || die "missing curl: apt-get install -y curl"
command -v ss >/dev/null || die "missing ss: apt-get install -y iproute2"
raiseFdLimit 4096
requireFreePorts 22345 22346
workDir=$(mktemp -d /tmp/quenvar-soak.XXXXXX)

cleanup() {
  [[ -n $programPid ]] && stopPid "$programPid"
  [[ -n $upstreamPid ]] && stopPid "$upstreamPid"
  rm -rf "$workDir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== soak and fault run: $requests requests at most, ${duration} s at most ($(nproc) cores, load $(loadAverage))"
mkdir -p "$caDir"
"$build/fake_upstream_server" --https-port 22346 --cert-dir "$caDir" --threads 2 --scenarios \
  --page-bomb-bytes "$pageBomb" --analysis-bomb-bytes "$analysisBomb" --envelope-bomb-bytes "$envelopeBomb" \
  >"$workDir/upstream.out" 2>"$workDir/upstream.err" &
upstreamPid=$!
for _ in $(seq 300); do [[ -s $workDir/upstream.out ]] && break; sleep 0.1; done
[[ -s $workDir/upstream.out ]] || die "the fake upstream did not start: $(cat "$workDir/upstream.err")"

# A background job of a script starts with SIGINT ignored; the server gets
# the default back, as it would have in a terminal.
env --default-signal=INT "$build/quenvar_fixture" 2>"$workDir/program.err" &
programPid=$!
waitForGreeting 22345 "$programPid"
startTime=$(awk '{print $22}' "/proc/$programPid/stat")

status=0
"$build/soak_driver" --server-pid "$programPid" --requests "$requests" --duration-s "$duration" \
  --cheap-connections "${CHEAP_CONNECTIONS:-16}" --chain-workers "${CHAIN_WORKERS:-4}" \
  --stall-workers "${STALL_WORKERS:-6}" --heavy-workers "${HEAVY_WORKERS:-1}" \
  --heavy-pause-ms "${HEAVY_PAUSE_MS:-500}" --probe-interval-us "${PROBE_INTERVAL_US:-10000}" \
  --page-bomb-bytes "$pageBomb" --analysis-bomb-bytes "$analysisBomb" || status=1

# The same process all along: alive, same start time, started once.
crashes=0
if ! isAlive "$programPid" || [[ $(awk '{print $22}' "/proc/$programPid/stat") != "$startTime" ]]; then crashes=1; fi
starts=$(grep -c '^Server starting on port 22345' "$workDir/program.err" || true)
((starts == 1)) || crashes=1
echo "server crashes: $crashes (PID $programPid alive with its first start time; start lines: $starts)"

# Whether the memory the server still holds is in use or only kept by
# glibc's heaps for reuse (after a large block is freed glibc raises its
# thresholds, and the top of a thread's heap is then never given back): the
# allocator's own count, read with gdb; skipped without it.
if command -v gdb >/dev/null && isAlive "$programPid"; then
  heap=$(gdb -p "$programPid" -batch -ex 'print mallinfo2()' 2>/dev/null | grep -o 'uordblks = [0-9]*, fordblks = [0-9]*' || true)
  inUse=$(grep -o 'uordblks = [0-9]*' <<<"$heap" | grep -o '[0-9]*$' || echo 0)
  kept=$(grep -o 'fordblks = [0-9]*' <<<"$heap" | grep -o '[0-9]*$' || echo 0)
  echo "server heap at the end: $((inUse / 1024)) KiB in use, $((kept / 1024)) KiB free but kept by the allocator"
fi

# SIGINT must end it promptly, by the signal or with status 0.
kill -INT "$programPid"
ended=""
for _ in $(seq 50); do isAlive "$programPid" || { ended=1; break; }; sleep 0.1; done
if [[ -n $ended ]]; then
  wait "$programPid" && exitStatus=0 || exitStatus=$?
  programPid=""
  if ((exitStatus == 0 || exitStatus == 130)); then
    echo "SIGINT: ended with status $exitStatus$( ((exitStatus == 130)) && echo ' (by the signal)')"
  else
    echo "SIGINT: ended with status $exitStatus: not a clean end"
    status=1
  fi
else
  echo "SIGINT: still running after 5 s"
  status=1
fi
((crashes == 0)) || status=1
echo "upstream stderr lines: $(wc -l <"$workDir/upstream.err"); load after: $(loadAverage)"
exit "$status"
