# Shared by the Wine scripts that run a service under Wine's own service
# control manager: a prefix of their own, its wineserver and services.exe,
# service_probe.exe, and GET /hello on port 22345. Sourced first; before
# calling bootPrefix ahead of its first Windows program, the script sets:
#   probeExe  service_probe.exe (absolute)
#   WINEPREFIX (exported), log (services.exe's standard error), work (a
#   scratch folder)

export WINEDLLOVERRIDES="mscoree,mshtml="
# services.exe hands its standard error and its environment down to every
# service it starts. It is started with this debug setting and its standard
# error in $log, so the service's ReportEventW calls (a stub in Wine that
# traces the call and its strings) can be read back there.
serviceDebug=${QUENVAR_SERVICE_WINEDEBUG:--all,err+all,+eventlog,fixme+advapi}
port=22345

# Ends the test when a file or a tool it needs is missing.
requireFiles() {
  local f
  for f; do
    [ -f "$f" ] || { echo "FAILED: $f is missing: build it in the Windows build"; exit 1; }
  done
}
requireTools() {
  local t
  for t; do
    command -v "$t" >/dev/null || { echo "FAILED: $t is needed by this test"; exit 1; }
  done
}

passed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
# Stops at the first failure: every step builds on the one before.
fail() {
  echo "FAILED: $1"
  if [ -n "${logFrom:-}" ] && [ -f "$log" ]; then
    echo "--- what the services wrote since the step began ($log):"
    tail -c +"$((logFrom + 1))" "$log" | grep -v ':hid:' | tail -40
  fi
  exit 1
}

# Windows programs, quiet. The probe's output is kept in $work/probe.out.
win() { WINEDEBUG=-all timeout 120 wine "$@"; }
# Now and then Wine cannot set up a new process at all ("failed to map the
# shared user data", c0000018: an address it needs is taken). Such a program
# never ran, so it is started once more. Its output goes to $1, errors to $2.
winRun() { # out err program args...
  local out=$1 err=$2 rc
  shift 2
  win "$@" >"$out" 2>"$err"
  rc=$?
  if [ "$rc" != 0 ] && grep -q 'failed to map the shared user data' "$err"; then
    win "$@" >"$out" 2>"$err"
    rc=$?
  fi
  return $rc
}
# The Windows name of an absolute path, through the drive Z: that Wine maps
# to the root. Not asked of winepath, a Wine process of its own that may fail
# to start in the same way and then prints nothing.
windowsPath() { printf 'Z:%s' "${1//\//\\}"; }
probe() {
  winRun "$work/probe.out" "$work/probe.err" "$probeExe" "$@"
  local rc=$?
  tr -d '\r' <"$work/probe.out" >"$work/probe.txt"
  return $rc
}
probeSays() { tr -d '\r' <"$work/probe.err"; }
field() { sed -n "s/^$1=//p" "$work/probe.txt"; }
# All the named fields of the probe's last output hold the values given.
fieldsAre() { # key=value...
  local kv k
  for kv in "$@"; do
    k=${kv%%=*}
    [ "$(field "$k")" = "${kv#*=}" ] || return 1
  done
}
probeText() { tr '\n' ' ' <"$work/probe.txt"; }

portOpen() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
# Other tests on this machine use the port now and then: wait for it.
waitPortFree() {
  for _ in $(seq 90); do portOpen || return 0; sleep 1; done
  return 1
}
# GET /hello with an Origin; retried for a while, since a service reports
# running before its listener is bound.
getHello() {
  for _ in $(seq 100); do
    if curl -sS --max-time 10 -H 'Origin: http://page.example' -D "$work/head" -o "$work/body" \
      "http://127.0.0.1:$port/hello" 2>/dev/null; then
      tr -d '\r' <"$work/head" >"$work/head.txt"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
checkHello() { # what
  getHello || fail "$1: GET /hello was not answered"
  head -1 "$work/head.txt" | grep -q '^HTTP/1.1 200 ' || fail "$1: GET /hello: $(head -1 "$work/head.txt")"
  printf '{"message":"Hello, World!"}\n' | cmp -s - "$work/body" || fail "$1: GET /hello body: $(cat "$work/body")"
  grep -qix 'Content-Type: application/json' "$work/head.txt" || fail "$1: no JSON content type"
  grep -qix 'Access-Control-Allow-Origin: \*' "$work/head.txt" || fail "$1: no CORS header for the origin"
  pass "$1: GET /hello answers 200 with the greeting, JSON and the CORS header"
}

# The configuration the program gives "Quenvar" when it registers it, as
# service_probe config prints it, with the image path given.
expectedConfig() { # imagePath
  printf '%s\n' type=16 start_type=2 error_control=0 "binary_path=$1" load_order_group= tag_id=0 dependencies= \
    account=LocalSystem 'display_name=Quenvar Service' 'description=提供企业信息查询服务'
}

# Stops a service of that name if it runs, and deletes it.
forget() {
  probe status "$1" || return 0
  if [ "$(field state)" != 1 ]; then
    probe stop "$1" 60 || echo "note: stopping $1 failed: $(probeSays)"
  fi
  probe delete "$1" || echo "note: deleting $1 failed: $(probeSays)"
}

# A fresh wineserver, so that services.exe starts with its standard error in
# $log; one left from an earlier run of this prefix is ended.
endServer() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
}

# Starts the prefix (creating it the first time) with one services.exe whose
# standard error is $log; sets serverUp, and eventsVisible when the
# services' event-log calls can be read there.
bootPrefix() {
  mkdir -p "$WINEPREFIX"
  endServer
  : >"$log"
  logFrom=0
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # Creating a prefix can leave two services.exe behind, each with a
    # database of its own behind the same pipe; a restart leaves one.
    WINEDEBUG=-all timeout 300 wineboot -i >>"$log" 2>&1 || fail "wineboot -i could not create $WINEPREFIX"
    endServer
  fi
  WINEDEBUG=-all wineserver -p || fail "wineserver -p did not start"
  serverUp=1
  WINEDEBUG=$serviceDebug timeout 300 wineboot >>"$log" 2>&1 || fail "wineboot failed"

  # Where services.exe writes, and so where the services write.
  eventsVisible=
  local managers=0 pid
  for pid in $(pgrep -x services.exe); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    managers=$((managers + 1))
    [ "$(readlink "/proc/$pid/fd/2")" = "$log" ] && eventsVisible=1
  done
  [ "$managers" = 1 ] || fail "$managers services.exe run in $WINEPREFIX, not one"
}
