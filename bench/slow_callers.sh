#!/usr/bin/env bash
# Slow and hostile callers: what each costs the server, and whether GET /hello
# stays quick beside them. All on loopback.
#
# 1. A latency probe alone for BASE seconds (the reference).
# 2. SLOW connections that send a request head one byte a second and never
#    finish it; they stay open to the end.
# 3. The probe for SOAK seconds beside the slow connections alone.
# 4. For HOLD seconds, BIG connections at a time send a head larger than the
#    server's head limit (a new one starts whenever one ends) while the probe,
#    a process of its own, measures GET /hello: a new connection and one
#    kept-alive connection by turns, RATE requests a second in all.
# 5. The oversized heads stop, then the slow connections close.
# The server's resident memory, open files, threads and CPU time are read
# before, with the slow connections open, at the most during the hold, and
# after; the bytes per slow connection and the replies the oversized heads got
# are printed. The server has no time-outs: nothing here waits for one.
#
# Usage: bench/slow_callers.sh
#   SLOW=5000 BIG=100 HOLD=60 SOAK=30 BASE=10 RATE=100 SETTLE=2
#   BIG_BYTES=1114112   size of each oversized head (the limit is 1,052,672)
#   BIG_RATE=262144     bytes a second each oversized head is sent at; 0: unpaced
#   QUENVAR_BIN=build/linux/quenvar; the server listens on 22345
set -euo pipefail
source "$(dirname "$0")/servers.sh"

slow=${SLOW:-5000}
big=${BIG:-100}
hold=${HOLD:-60}
soak=${SOAK:-30}
base=${BASE:-10}
rate=${RATE:-100}
settle=${SETTLE:-2}
bigBytes=${BIG_BYTES:-1114112}
bigRate=${BIG_RATE:-262144}
python=/usr/bin/python3
helper=$benchDir/slow_callers.py
holderPid=""
probePid=""
toHolder=""
fromHolder=""
rssBefore="" rssSlowOpen="" rssSoaked="" rssSlowEnd="" rssAfter=""

[[ -x $python ]] || die "missing $python: apt-get install -y python3"
requireTools curl ss
requireFreePorts "$quenvarPort"
# The holder process and the server each need an open file per connection.
raiseFdLimit $((slow + big + 1000))
makeWorkDir
trap 'stopPid "$probePid"; stopPid "$holderPid"; stopServers' EXIT

clockTicks=$(getconf CLK_TCK)

# "rssKiB fds threads cpuSeconds" of the server.
serverSample() {
  local rss fds threads cpu
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$quenvarPid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$quenvarPid/status")
  fds=$(find "/proc/$quenvarPid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  cpu=$(awk -v t="$clockTicks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$quenvarPid/stat")
  echo "$rss $fds $threads $cpu"
}

# Seconds the server's threads have spent ready to run but waiting for a
# processor: how much of a stall is the machine's rather than the server's.
runDelay() { cat "/proc/$quenvarPid/task/"*/schedstat | awk '{s += $2} END {printf "%.2f", s / 1e9}'; }

# Kernel memory of all TCP sockets in this network namespace, in KiB.
tcpMemKiB() { awk -v p="$(getconf PAGESIZE)" '/^TCP:/ {for (i = 1; i < NF; i++) if ($i == "mem") print $(i + 1) * p / 1024}' /proc/net/sockstat; }

printf -v tableHead '%-34s %9s %7s %7s %8s %12s' point "RSS KiB" fds threads "CPU s" "TCP mem KiB"
rows=()
addRow() {
  local rss fds threads cpu
  read -r rss fds threads cpu <<<"$(serverSample)"
  rows+=("$(printf '%-34s %9d %7d %7d %8s %12s' "$1" "$rss" "$fds" "$threads" "$cpu" "$(tcpMemKiB)")")
  printf -v "$2" '%s' "$rss"
}

holderSays() {
  local line
  read -r -t "${2:-120}" line <&"$fromHolder" || line="no answer from the slow callers"
  [[ $line == $1* ]] || die "slow callers: $line"
  echo "$line"
}

runProbe() {
  "$python" "$helper" probe "$quenvarPort" --rate "$rate" --seconds "$1" >"$workDir/probe.out" &
  probePid=$!
}

# Reads the server every second until the probe ends, keeping the peaks.
peakRss=0 peakFds=0 peakThreads=0
samplePeaks() {
  local rss fds threads cpu
  peakRss=0 peakFds=0 peakThreads=0
  while isAlive "$probePid"; do
    read -r rss fds threads cpu <<<"$(serverSample)"
    ((rss > peakRss)) && peakRss=$rss
    ((fds > peakFds)) && peakFds=$fds
    ((threads > peakThreads)) && peakThreads=$threads
    sleep 1
  done
  wait "$probePid" || die "the probe failed"
  probePid=""
}

startQuenvar
echo "slow and hostile callers against $quenvarBin (pid $quenvarPid)"
echo "$slow slow heads at 1 byte/s; $big oversized heads of $bigBytes bytes at a time, each at ${bigRate} bytes/s (0: unpaced)"
echo "probe: GET /hello, $rate requests/s, a new connection and a kept-alive one by turns"
echo "load average before: $(loadAverage)"
addRow "before" rssBefore

echo
echo "probe alone, $base s:"
runProbe "$base"
samplePeaks
cat "$workDir/probe.out"

coproc holder { "$python" "$helper" hold "$quenvarPort" --slow "$slow" --big "$big" --big-bytes "$bigBytes" --big-rate "$bigRate"; }
# shellcheck disable=SC2154 # holder_PID is set by coproc
holderPid=$holder_PID
# Copies of the pipe ends outlive the coproc's own, which bash drops as soon
# as the helper exits.
exec {toHolder}>&"${holder[1]}" {fromHolder}<&"${holder[0]}"
holderSays "slow open $slow" >/dev/null
sleep "$settle"
addRow "$slow slow open" rssSlowOpen
soakCpu=$(serverSample | awk '{print $4}')
runProbe "$soak"
samplePeaks
cp "$workDir/probe.out" "$workDir/soak.out"
addRow "slow open ${soak} s" rssSoaked
startCpu=$(serverSample | awk '{print $4}')
startDelay=$(runDelay)

echo big start >&"$toHolder"
holderSays "big started" >/dev/null
runProbe "$hold"
samplePeaks
endDelay=$(runDelay)
echo big stop >&"$toHolder"
bigDone=$(holderSays "big done" 600)
firstReply=$(holderSays "first reply")
rows+=("$(printf '%-34s %9d %7d %7d %8s %12s' "peak during the hold" "$peakRss" "$peakFds" "$peakThreads" "" "")")
sleep "$settle"
addRow "slow open, oversized ended" rssSlowEnd
endCpu=$(serverSample | awk '{print $4}')
echo check >&"$toHolder"
slowCheck=$(holderSays "slow open")
echo close >&"$toHolder"
holderSays "slow closed" >/dev/null
sleep "$settle"
addRow "after all closed" rssAfter

echo
echo "probe beside the $slow slow heads alone, $soak s:"
cat "$workDir/soak.out"
echo
echo "probe during the hold, $hold s, beside $slow slow and $big oversized heads:"
cat "$workDir/probe.out"
echo
echo "$tableHead"
printf '%s\n' "${rows[@]}"
awk -v n="$slow" -v b="$rssBefore" -v o="$rssSlowOpen" -v s="$rssSoaked" -v t="$soak" 'BEGIN {
  printf "bytes of RSS per slow connection: %.0f when opened, %.0f after %d s\n", (o - b) * 1024 / n, (s - b) * 1024 / n, t
}'
awk -v n="$big" -v o="$rssSoaked" -v p="$peakRss" 'BEGIN {
  printf "RSS growth at the peak per oversized head in progress: %.0f KiB\n", (p - o) / n
}'
echo "server CPU beside the slow heads alone: $(awk -v a="$soakCpu" -v b="$startCpu" 'BEGIN {printf "%.2f", b - a}') s"
echo "RSS still held once the oversized heads had ended: $((rssSlowEnd - rssSoaked)) KiB"
echo "RSS after all closed: $((rssAfter - rssBefore)) KiB above before"
echo "server CPU during the hold (slow and oversized heads): $(awk -v a="$startCpu" -v b="$endCpu" 'BEGIN {printf "%.2f", b - a}') s"
echo "server threads waiting for a processor during the hold: $(awk -v a="$startDelay" -v b="$endDelay" 'BEGIN {printf "%.2f", b - a}') s"
echo "slow connections at the end: $slowCheck"
echo "oversized heads: $bigDone"
echo "$firstReply"
echo "load average after: $(loadAverage)"
