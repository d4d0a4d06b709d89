#!/usr/bin/env bash
# Memory per idle keep-alive connection: quenvar beside nginx in the same run.
# For each server: read its resident memory, open COUNT connections that are
# each served one GET /hello and then stay idle, read the memory again, and
# divide the growth by COUNT. nginx counts its master and workers together.
# Kernel socket buffers are not part of either figure.
#
# Usage: bench/idle_memory.sh
#   COUNT=10000   idle connections per server
#   SETTLE=1      seconds to wait after the last reply before reading memory
#   ALLOCATORS="glibc"  quenvar is measured once with each (see servers.sh)
#   NGINX_PORT=22346, QUENVAR_BIN=build/linux/quenvar
set -euo pipefail
source "$(dirname "$0")/servers.sh"

count=${COUNT:-10000}
settle=${SETTLE:-1}
python=/usr/bin/python3
helperPid=""
measured=""

establishedOn() { ss -Htn state established "( sport = :$1 )" | wc -l; }

# Sets `measured` to "rssBefore rssAfter established keptOpen" for one
# server. Runs in the main shell, so a failure ends the script through its
# EXIT trap, which also stops the helper.
measure() {
  local port=$1 pid=$2 before after established line toHelper fromHelper
  before=$(rssKiB "$pid")
  coproc helper { "$python" "$benchDir/idle_clients.py" "$port" "$count" --timeout 90; }
  # shellcheck disable=SC2154 # helper_PID is set by coproc
  helperPid=$helper_PID
  # Copies of the pipe ends outlive the coproc's own, which bash drops
  # as soon as the helper exits.
  exec {toHelper}>&"${helper[1]}" {fromHelper}<&"${helper[0]}"
  read -r -t 120 line <&"$fromHelper" || line="failed: no answer from the helper"
  [[ $line == "served $count" ]] || die "port $port: $line"
  sleep "$settle"
  after=$(rssKiB "$pid")
  established=$(establishedOn "$port")
  echo check >&"$toHelper"
  read -r -t 30 line <&"$fromHelper" || line="no answer"
  exec {toHelper}>&- {fromHelper}<&-
  stopPid "$helperPid"
  helperPid=""
  measured="$before $after $established ${line#open }"
}

report() {
  local server=$1 before=$2 after=$3 established=$4 kept=$5
  awk -v s="$server" -v n="$count" -v b="$before" -v a="$after" -v e="$established" -v k="$kept" 'BEGIN {
    per = (a - b) * 1024 / n
    printf "%-11s %7d %9d %9d %12d %8d %12.0f %8.2f\n", s, n, e, k, b, a, per, per / 1024
  }'
}

[[ -x $python ]] || die "missing $python: apt-get install -y python3"
requireTools nginx curl ss
allocatorList=$(allocators)
requireFreePorts
raiseFdLimit $((count + 1000))
makeWorkDir
trap 'stopPid "$helperPid"; stopServers' EXIT
startNginx

echo "$count idle keep-alive connections per server, each served one GET /hello"
echo "load average before: $(loadAverage)"
rows=()
for allocator in $allocatorList; do
  quenvarAllocator=$allocator
  startQuenvar
  measure "$quenvarPort" "$quenvarPid"
  rows+=("$(quenvarLabel "$allocator") $measured")
  stopPid "$quenvarPid"
  quenvarPid=""
done
measure "$nginxPort" "$nginxPid"
rows+=("nginx $measured")
printf '%-11s %7s %9s %9s %12s %8s %12s %8s\n' server conns "estab." "kept" "RSS0 KiB" "RSS1 KiB" "bytes/conn" "KiB/conn"
for row in "${rows[@]}"; do
  read -r label before after established kept _ <<<"$row"
  report "$label" "$before" "$after" "$established" "$kept"
done
echo "load average after: $(loadAverage)"
