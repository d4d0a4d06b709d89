#!/usr/bin/env bash
# User-space instructions per GET /hello, counted by callgrind: a figure that
# does not move with the load of a shared machine, unlike requests/s. For each
# allocator, quenvar runs under callgrind; after 200 requests to warm up, the
# counters are zeroed, COUNT sequential requests follow on one keep-alive
# connection, and the count is dumped and divided by COUNT. nginx is counted
# the same way last (NGINX=0 leaves it out): one process, no master, the same
# greeting as in hello_vs_nginx.sh.
#
# Usage: bench/hello_instructions.sh   (COUNT=2000 ALLOCATORS="glibc" NGINX=1)
set -euo pipefail
source "$(dirname "$0")/servers.sh"

count=${COUNT:-2000}

# Sends $2 sequential GET /hello on one connection to port $1 and reads each
# reply whole.
requests() {
  python3 - "$1" "$2" <<'PY'
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
for _ in range(int(sys.argv[2])):
    conn.request("GET", "/hello")
    reply = conn.getresponse()
    reply.read()
    assert reply.status == 200, reply.status
PY
}

# Starts quenvar under callgrind with the allocator given, waits for it.
startCounted() {
  local preload
  preload=$(allocatorLibrary "$1")
  # valgrind adds its own libraries to LD_PRELOAD and keeps what is there.
  LD_PRELOAD=$preload valgrind --tool=callgrind --callgrind-out-file="$workDir/callgrind.%p" \
    "$quenvarBin" 2>"$workDir/quenvar.err" &
  quenvarPid=$!
  waitForGreeting "$quenvarPort" "$quenvarPid"
}

# Zeroes the counters of the server with PID $2 on port $3 after a warm-up,
# sends the counted requests and prints the row labelled $1.
countRequests() {
  local label=$1 pid=$2 port=$3 total
  requests "$port" 200
  callgrind_control -z "$pid" >/dev/null 2>&1
  requests "$port" "$count"
  callgrind_control -d "$pid" >/dev/null 2>&1
  total=$(cat "$workDir"/callgrind.*.* 2>/dev/null | awk '/^summary:/ {n += $2} END {print n + 0}')
  printf '%-10s %14d %10.0f\n' "$label" "$total" "$(awk -v t="$total" -v n="$count" 'BEGIN {print t / n}')"
  rm -f "$workDir"/callgrind.*.*
}

allocatorList=$(allocators)
withNginx=${NGINX:-1}
requireTools valgrind callgrind_control python3 curl ss
((withNginx == 0)) || requireTools nginx
requireFreePorts "$quenvarPort"
((withNginx == 0)) || requireFreePorts "$nginxPort"
makeWorkDir
printf '%-10s %14s %10s\n' server instructions "per request"
for allocator in $allocatorList; do
  startCounted "$allocator"
  countRequests "$(quenvarLabel "$allocator")" "$quenvarPid" "$quenvarPort"
  stopPid "$quenvarPid"
  quenvarPid=""
  rm -f "$workDir"/callgrind.*
done
if ((withNginx != 0)); then
  startNginx valgrind --tool=callgrind --callgrind-out-file="$workDir/callgrind.%p"
  countRequests nginx "$nginxPid" "$nginxPort"
fi
