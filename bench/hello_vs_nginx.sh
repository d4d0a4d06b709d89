#!/usr/bin/env bash
# Throughput and p99 latency of GET /hello: quenvar beside nginx serving the
# same 28-byte greeting, measured with wrk at 1, 50 and 1,000 connections.
# The two servers take turns at each connection count, so both see the same
# machine state.
#
# Usage: bench/hello_vs_nginx.sh
#   DURATION=10   seconds measured per run
#   WARMUP=2      seconds of unmeasured load before each run
#   ROUNDS=1      how often the whole alternation is repeated; above 1 the
#                 median ratio per connection count is printed as well
#   CONNECTIONS="1 50 1000"
#   BASELINE_BIN=  an earlier quenvar build measured in the same rounds: its
#                 run follows quenvar's at each count, on the same port, and
#                 its ratio to nginx is printed beside quenvar's
#   ALLOCATORS="glibc"  the allocators quenvar runs with, each in turn at
#                 every count (glibc, mimalloc, jemalloc; see servers.sh)
#   PIN=1         servers on CPU 1, wrk on CPU 0 (see servers.sh)
#   NGINX_PORT=22346, QUENVAR_BIN=build/linux/quenvar
set -euo pipefail
source "$(dirname "$0")/servers.sh"

duration=${DURATION:-10}
warmup=${WARMUP:-2}
rounds=${ROUNDS:-1}
connectionCounts=${CONNECTIONS:-1 50 1000}
baselineBin=${BASELINE_BIN:-}
measured=""

# The quenvar runs of each count, in order: "label binary allocator".
allocatorList=$(allocators)
variants=()
for allocator in $allocatorList; do
  variants+=("$(quenvarLabel "$allocator") $quenvarBin $allocator")
done
[[ -z $baselineBin ]] || variants+=("baseline $baselineBin glibc")

# wrk's latency figures come with their own unit; the table uses ms.
toMs() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n
  }'
}

# Sets `measured` to "requests/s p99-ms errors" for one run. wrk runs in
# the foreground of the main shell, so a signal ends the script only after
# wrk has ended and the EXIT trap leaves no process behind.
runWrk() {
  local port=$1 conns=$2 threads out rps p99 errors
  threads=$(wrkThreads "$conns")
  "${clientCpu[@]}" wrk -t"$threads" -c"$conns" -d"${warmup}s" --timeout 10s "http://127.0.0.1:$port/hello" >/dev/null
  out=$("${clientCpu[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s --latency "http://127.0.0.1:$port/hello")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(toMs "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  # Socket errors (connect, read, write, timeout) and non-2xx replies.
  errors=$(awk '/Socket errors:/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10}
                /Non-2xx or 3xx/ {n += $NF}
                END {print n + 0}' <<<"$out")
  measured="$rps $p99 $errors"
}

# Only one quenvar can hold its port: the build or allocator to measure
# next replaces the one running.
switchQuenvar() {
  [[ $1 == "$quenvarBin" && $2 == "$quenvarAllocator" && -n $quenvarPid ]] && return 0
  stopPid "$quenvarPid"
  quenvarBin=$1 quenvarAllocator=$2
  startQuenvar
}

# One run on a shared machine can be off either way; with several rounds
# the median ratio per connection count is the figure to quote.
printMedianRatios() {
  echo "median $2/nginx over $rounds rounds:"
  local conns
  for conns in $connectionCounts; do
    awk -v c="$conns" '$1 == c {print $2}' "$1" | sort -n |
      awk -v c="$conns" '{v[NR] = $1} END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "  %5s connections: %.2f\n", c, m
      }'
  done
}

requireTools wrk nginx curl ss
[[ -z $baselineBin || -x $baselineBin ]] || die "missing $baselineBin"
requireFreePorts
raiseFdLimit 4096
makeWorkDir
startNginx

echo "GET /hello, wrk ${duration}s per run after ${warmup}s warm-up, $(nproc) cores$pinned"
echo "load average before: $(loadAverage)"
printf '%-6s %-11s %6s %12s %10s %7s %9s\n' round server conns "requests/s" "p99 ms" errors "q/nginx"
for ((round = 1; round <= rounds; round++)); do
  for conns in $connectionCounts; do
    rows=()
    for variant in "${variants[@]}"; do
      read -r label bin allocator <<<"$variant"
      switchQuenvar "$bin" "$allocator"
      runWrk "$quenvarPort" "$conns"
      rows+=("$label $measured")
    done
    runWrk "$nginxPort" "$conns"
    read -r nRps nP99 nErr <<<"$measured"
    for row in "${rows[@]}"; do
      read -r label rps p99 errors <<<"$row"
      ratio=$(awk -v q="$rps" -v n="$nRps" 'BEGIN { printf "%.2f", (n > 0 ? q / n : 0) }')
      printf '%-6s %-11s %6s %12s %10s %7s %9s\n' "$round" "$label" "$conns" "$rps" "$p99" "$errors" "$ratio"
      echo "$conns $ratio" >>"$workDir/ratios-$label"
    done
    printf '%-6s %-11s %6s %12s %10s %7s %9s\n' "$round" nginx "$conns" "$nRps" "$nP99" "$nErr" ""
  done
done
echo "load average after: $(loadAverage)"
if ((rounds > 1)); then
  for variant in "${variants[@]}"; do
    read -r label _ <<<"$variant"
    printMedianRatios "$workDir/ratios-$label" "$label"
  done
fi
