#!/usr/bin/env bash
# The service's whole life under Wine's own service control manager:
# self-registration when started under another service name, start, the API
# on port 22345, interrogate and user-defined controls, stop, exit codes, the
# event-log calls, console mode when the service control manager did not
# start the program, and a service start while that console program holds
# the port.
# Usage: run-service.sh SERVICE_PROBE_EXE QUENVAR_EXE
set -uo pipefail
if ! command -v wine >/dev/null; then
  echo "SKIPPED: wine is not installed, the Windows service was not run"; exit 77
fi
probeExe=$(realpath -m "$1") exe=$(realpath -m "$2") # Wine wants absolute paths
. "$(dirname "$0")/service-harness.sh"
requireFiles "$probeExe" "$exe"
requireTools curl python3

# A prefix of our own: its wineserver, and the services.exe it runs, are ours
# alone, so the script may end them.
WINEPREFIX=$(dirname "$exe")/wineprefix-service
export WINEPREFIX
log=$(dirname "$exe")/wine-service.log
installed="$WINEPREFIX/drive_c/Program Files/Quenvar/quenvar.exe"
work=$(mktemp -d)
consolePid=
serverUp=

# A text as Wine's debug traces show it: each non-ASCII character as its code.
wineText() {
  python3 -c 'import sys; print("L\"" + "".join(c if ord(c) < 128 else "\\%04x" % ord(c) for c in sys.argv[1]) + "\"")' "$1"
}

cleanup() {
  if [ -n "$consolePid" ]; then
    kill "$consolePid" 2>/dev/null
    wait "$consolePid" 2>/dev/null
  fi
  if [ -n "$serverUp" ]; then
    # Left registered, "Quenvar" would start with the next boot of the prefix.
    forget QuenvarSetup
    forget Quenvar
    endServer
  fi
  rm -rf "$work"
}
trap cleanup EXIT
bootPrefix

# a. The program where the registration points.
mkdir -p "$(dirname "$installed")"
cp "$exe" "$installed" || fail "copying the program to $installed"
pass "the program is installed as C:\\Program Files\\Quenvar\\quenvar.exe"

# b. Self-registration: started by the service control manager under another
# name, the program creates "Quenvar" with its fixed configuration.
forget QuenvarSetup
forget Quenvar # a leftover may have started with the boot of the prefix
if probe status Quenvar; then fail "a service Quenvar is still registered: $(probeText)"; fi
waitPortFree || fail "port $port stayed in use for 90 s"
win sc create QuenvarSetup binPath= '"C:\Program Files\Quenvar\quenvar.exe"' >"$work/sc.out" 2>&1 ||
  fail "sc create QuenvarSetup: $(tr -d '\r' <"$work/sc.out")"
logFrom=$(stat -c %s "$log")
win net start QuenvarSetup >"$work/net.out" 2>&1 || fail "net start QuenvarSetup: $(tr -d '\r' <"$work/net.out")"
probe wait QuenvarSetup 4 60 || fail "QuenvarSetup did not reach RUNNING: $(probeSays) $(probeText)"
pass "the program started as QuenvarSetup reaches RUNNING"
probe config Quenvar || fail "no service Quenvar after the start of QuenvarSetup: $(probeSays)"
expectedConfig '"%ProgramFiles%\Quenvar\quenvar.exe"' >"$work/expected-config"
diff "$work/expected-config" "$work/probe.txt" >"$work/config.diff" ||
  fail "the configuration of Quenvar differs (expected, actual): $(cat "$work/config.diff")"
pass "Quenvar is created: own process, automatic start, errors ignored, quoted unexpanded image path, LocalSystem, display name and description"
win net stop QuenvarSetup >"$work/net.out" 2>&1 || fail "net stop QuenvarSetup: $(tr -d '\r' <"$work/net.out")"
probe wait QuenvarSetup 1 60 || fail "QuenvarSetup did not reach STOPPED: $(probeSays) $(probeText)"
fieldsAre win32_exit_code=0 service_exit_code=0 || fail "QuenvarSetup stopped with $(probeText)"
probe delete QuenvarSetup || fail "deleting QuenvarSetup: $(probeSays)"
pass "QuenvarSetup stops with exit codes 0 and is deleted"

# c. The service's own life.
waitPortFree || fail "port $port stayed in use for 90 s"
logFrom=$(stat -c %s "$log")
win sc start Quenvar >"$work/sc.out" 2>&1 || fail "sc start Quenvar: $(tr -d '\r' <"$work/sc.out")"
probe wait Quenvar 4 60 || fail "Quenvar did not reach RUNNING: $(probeSays) $(probeText)"
fieldsAre controls_accepted=5 win32_exit_code=0 service_exit_code=0 checkpoint=0 wait_hint=0 ||
  fail "the running status is $(probeText)"
pass "Quenvar reaches RUNNING, accepting stop and shutdown (5), all else 0"
checkHello "service mode"
probe control Quenvar 4 || fail "interrogate: $(probeSays)"
fieldsAre result=ok state=4 controls_accepted=5 win32_exit_code=0 service_exit_code=0 checkpoint=0 wait_hint=0 ||
  fail "interrogate answered $(probeText)"
pass "interrogate is answered with RUNNING, 5, all else 0"
probe control Quenvar 128 || fail "user-defined control 128: $(probeSays)"
fieldsAre result=ok state=4 || fail "control 128 answered $(probeText)"
probe control Quenvar 255 || fail "user-defined control 255: $(probeSays)"
probe status Quenvar && fieldsAre state=4 controls_accepted=5 || fail "after the user-defined controls: $(probeText)"
checkHello "after user-defined controls"
pass "user-defined controls 128 and 255 are answered and change nothing"
# A kept-alive connection, idle at the stop, must not hold the stop up.
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "connecting to port $port"
printf 'GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
while IFS= read -r -t 10 line <&3 && [ "${line%$'\r'}" != "" ]; do :; done
[ "$(timeout 10 head -c 28 <&3)" = '{"message":"Hello, World!"}' ] || fail "no reply on the kept-alive connection"
probe stop Quenvar 60 || fail "stopping Quenvar: $(probeSays) $(probeText)"
fieldsAre state=1 controls_accepted=0 win32_exit_code=0 service_exit_code=0 checkpoint=0 wait_hint=0 ||
  fail "the stopped status is $(probeText)"
pass "a stop control leads to STOPPED with exit codes 0"
timeout 10 cat <&3 >"$work/rest"
rc=$?
exec 3<&-
[ "$rc" != 124 ] && [ ! -s "$work/rest" ] || fail "the idle kept-alive connection was not closed by the stop"
pass "an idle kept-alive connection is closed by the stop and does not hold it up"
[ "$(field process_exit_code)" = 0 ] || fail "the service's process ended with status $(field process_exit_code)"
pass "the service's process ends after STOPPED, with exit status 0"
for _ in $(seq 50); do portOpen || break; sleep 0.1; done
if portOpen; then fail "port $port still accepts connections after the stop"; fi
pass "port $port is closed after the stop"
probe config Quenvar && diff -q "$work/expected-config" "$work/probe.txt" >/dev/null ||
  fail "the start of the existing Quenvar changed its registration: $(probeText)"
pass "starting the existing Quenvar leaves its registration as it was"

# d. The event log of that life, as Wine's ReportEventW stub traces it.
if [ -z "$eventsVisible" ]; then
  echo "SKIPPED (events): services.exe's standard error is not $log, so the services' event-log calls cannot be seen"
else
  tail -c +"$((logFrom + 1))" "$log" >"$work/life.log"
  count() { grep -c -- "$1" "$work/life.log"; }
  [ "$(count 'RegisterEventSourceW ((null),L"Quenvar")')" = 1 ] ||
    fail "the event source Quenvar was not opened once on the local machine"
  [ "$(count ':ReportEventW (')" = 1 ] || fail "a start and stop wrote $(count ':ReportEventW (') events, not one"
  # handle, type 4 (information), category 0, id 1, no SID, one string, no raw data
  grep -Eq ':ReportEventW \([0-9A-Fa-f]+,0x0004,0x0000,0x00000001,0+,0x0001,0x00000000,[0-9A-Fa-f]+,0+\)' "$work/life.log" ||
    fail "the event is not information, category 0, id 1, one string, no SID, no data: $(grep ':ReportEventW (' "$work/life.log")"
  # Wine traces a string with the code of each non-ASCII character.
  expected=$(wineText '正在启动服务...')
  grep -qF "trace:eventlog:ReportEventW $expected" "$work/life.log" ||
    fail "the event text is not 正在启动服务... ($expected): $(grep 'trace:eventlog:ReportEventW' "$work/life.log")"
  pass "one event: information, id 1, category 0, text 正在启动服务..."
  [ "$(count 'DeregisterEventSource (')" = 1 ] || fail "the event source was not closed once"
  pass "the event source is closed before the process ends"
  # Anything but Wine's own debug lines was written by a program.
  if grep -Ev '^[0-9a-f]{4}:(trace|fixme|err|warn):' "$work/life.log" >"$work/other"; then
    fail "service mode wrote to standard error: $(head -5 "$work/other")"
  fi
  pass "service mode writes nothing to standard error"
fi
logFrom=

# e. Not started by the service control manager: console mode.
waitPortFree || fail "port $port stayed in use for 90 s"
WINEDEBUG=-all wine "$exe" >/dev/null 2>"$work/console.err" &
consolePid=$!
for _ in $(seq 300); do
  grep -q 'Server started on port' "$work/console.err" 2>/dev/null && break
  kill -0 "$consolePid" 2>/dev/null || break
  sleep 0.1
done
tr -d '\r' <"$work/console.err" | head -2 >"$work/console.txt"
printf 'Server starting on port 22345...\nServer started on port 22345.\n' | cmp -s - "$work/console.txt" ||
  fail "started from the console, the program wrote: $(tr '\n' '|' <"$work/console.err")"
pass "started from the console it runs console mode: its two start lines on standard error"
checkHello "console mode"

# f. The port taken (by that console program): the service still runs, says
# why it serves nothing in an error event, and stops as usual.
logFrom=$(stat -c %s "$log")
win sc start Quenvar >"$work/sc.out" 2>&1 || fail "sc start Quenvar: $(tr -d '\r' <"$work/sc.out")"
probe wait Quenvar 4 60 || fail "with the port taken, Quenvar did not reach RUNNING: $(probeSays) $(probeText)"
pass "with port $port taken, Quenvar still reaches RUNNING"
if [ -n "$eventsVisible" ]; then
  for _ in $(seq 100); do
    [ "$(tail -c +"$((logFrom + 1))" "$log" | grep -c ':ReportEventW (')" -ge 2 ] && break
    sleep 0.1
  done
  tail -c +"$((logFrom + 1))" "$log" >"$work/taken.log"
  grep ':ReportEventW (' "$work/taken.log" | sed -E 's/^[0-9a-f]+:fixme:advapi:ReportEventW \([0-9A-Fa-f]+,(0x[0-9a-f]+),(0x[0-9a-f]+),(0x[0-9a-f]+),.*/\1 \2 \3/' \
    >"$work/taken.events"
  printf '0x0004 0x0000 0x00000001\n0x0001 0x0000 0x00000001\n' | cmp -s - "$work/taken.events" ||
    fail "with the port taken the events were (type category id): $(tr '\n' '|' <"$work/taken.events")"
  prefix=$(wineText 'HTTP服务启动失败: listen tcp :22345: bind: ')
  # Wine traces an error event's text on its err channel.
  grep -F "err:eventlog:ReportEventW ${prefix%\"}" "$work/taken.log" | grep -Eq "bind: [^\"]+\"" ||
    fail "the error event's text is not HTTP服务启动失败: listen tcp :22345: bind: <message>: $(grep 'ReportEventW L' "$work/taken.log" | tr '\n' '|')"
  pass "the start event, then one error event: $(grep -F "${prefix%\"}" "$work/taken.log" | sed 's/.*ReportEventW //')"
else
  echo "SKIPPED (events): the error event of the failed listen cannot be seen either"
fi
probe stop Quenvar 60 || fail "stopping Quenvar with the port taken: $(probeSays) $(probeText)"
fieldsAre state=1 win32_exit_code=0 service_exit_code=0 process_exit_code=0 || fail "the stopped status is $(probeText)"
pass "with the port taken, a stop still leads to STOPPED with exit codes 0"
checkHello "the console program after the service's failed listen"

kill "$consolePid"
wait "$consolePid" 2>/dev/null
consolePid=
for _ in $(seq 50); do portOpen || break; sleep 0.1; done
if portOpen; then fail "port $port still in use after the console program ended"; fi

echo "service: $passed passed, 0 failed"
