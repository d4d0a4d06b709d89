#!/usr/bin/env bash
# What GET /hello costs the server per request in system calls and context
# switches, quenvar beside nginx under the same wrk load: counts that move
# little with the load of a shared machine, unlike requests/s. perf counts
# the server's own calls (nginx: its workers) while wrk runs; each count is
# divided by the requests wrk completed. The CPU time per request is printed
# too, but moves with the machine's load like requests/s.
#
# Usage: bench/hello_syscalls.sh
#   CONNECTIONS="1 50 1000"  DURATION=4 (seconds counted per run)
#   BASELINE_BIN=  an earlier quenvar build counted the same way
#   PIN=1          servers on CPU 1, wrk on CPU 0 (see servers.sh)
set -euo pipefail
source "$(dirname "$0")/servers.sh"

duration=${DURATION:-4}
connectionCounts=${CONNECTIONS:-1 50 1000}
baselineBin=${BASELINE_BIN:-}
calls=(recvfrom sendmsg writev epoll_wait epoll_ctl futex)

events=task-clock,context-switches
for call in "${calls[@]}"; do events+=",syscalls:sys_enter_$call"; done

# Prints "cpu-us context-switches <one count per call>", all per request,
# for the processes in $2 (comma-separated) serving on port $1; "n/a" for a
# count perf could not take. Run it in $( ): it fails with a message.
countPerRequest() {
  local port=$1 pids=$2 conns=$3 threads out requests
  [[ -n $pids ]] || die "no server process to count on port $port"
  threads=$(wrkThreads "$conns")
  "${clientCpu[@]}" wrk -t"$threads" -c"$conns" -d1s "http://127.0.0.1:$port/hello" >/dev/null ||
    die "wrk failed on port $port"
  # perf counts the server for exactly as long as wrk runs.
  out=$(perf stat -x, -e "$events" -p "$pids" -o "$workDir/perf.$port" -- \
    "${clientCpu[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" "http://127.0.0.1:$port/hello") ||
    die "perf or wrk failed on port $port"
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  [[ $requests =~ ^[0-9]+$ && $requests -gt 0 ]] || die "wrk completed no requests on port $port"
  awk -F, -v r="$requests" '$1 ~ /^[0-9.]+$/ {
      v[$3] = ($3 == "task-clock") ? $1 * 1000 / r : $1 / r
    }
    function show(format, e) { return (e in v) ? sprintf(format, v[e]) : "n/a" }
    END {
      printf "%s %s", show("%.1f", "task-clock"), show("%.2f", "context-switches")
      n = split(ENVIRON["CALLS"], c, " ")
      for (i = 1; i <= n; i++) printf " %s", show("%.2f", "syscalls:sys_enter_" c[i])
      printf "\n"
    }' "$workDir/perf.$port"
}

requireTools wrk nginx curl ss perf
[[ -z $baselineBin || -x $baselineBin ]] || die "missing $baselineBin"
perf stat -e syscalls:sys_enter_futex -- true >/dev/null 2>&1 ||
  die "perf cannot count system calls here (tracepoints need root or perf_event_paranoid <= -1)"
requireFreePorts
raiseFdLimit 4096
makeWorkDir
export CALLS="${calls[*]}"

mainBin=$quenvarBin
servers=(quenvar)
[[ -z $baselineBin ]] || servers+=(baseline)
servers+=(nginx)
printf '%-9s %6s %8s %8s' server conns "cpu-us" "ctx-sw"
printf ' %10s' "${calls[@]}"
printf '\n'
for conns in $connectionCounts; do
  for server in "${servers[@]}"; do
    case $server in
      quenvar | baseline)
        [[ $server == quenvar ]] || quenvarBin=$baselineBin
        startQuenvar
        line=$(countPerRequest "$quenvarPort" "$quenvarPid" "$conns") || exit 1
        stopPid "$quenvarPid"
        quenvarPid=""
        quenvarBin=$mainBin
        ;;
      nginx)
        startNginx
        line=$(countPerRequest "$nginxPort" "$(pgrep -d, -P "$nginxPid")" "$conns") || exit 1
        stopPid "$nginxPid"
        nginxPid=""
        ;;
    esac
    read -r -a row <<<"$line"
    printf '%-9s %6s %8s %8s' "$server" "$conns" "${row[0]}" "${row[1]}"
    printf ' %10s' "${row[@]:2}"
    printf '\n'
  done
done
