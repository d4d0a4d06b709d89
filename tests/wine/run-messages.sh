#!/usr/bin/env bash
# The event log's message table in quenvar.exe, read under Wine the way an
# event viewer reads it: message 1 with the event's text as its one
# insertion string gives that text exactly.
# Usage: run-messages.sh MESSAGE_PROBE_EXE QUENVAR_EXE
set -uo pipefail
if ! command -v wine >/dev/null; then
  echo "SKIPPED: wine is not installed, the message table was not read"; exit 77
fi
probeExe=$(realpath -m "$1") exe=$(realpath -m "$2")
for f in "$probeExe" "$exe"; do
  [ -f "$f" ] || { echo "FAILED: $f is missing: build it in the Windows build"; exit 1; }
done
# A prefix of our own, apart from the other Wine tests'.
export WINEPREFIX=$(dirname "$exe")/wineprefix-messages
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
[ -f "$WINEPREFIX/system.reg" ] || timeout 300 wineboot -i >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null' EXIT

failed=0 passed=0
# The events the program writes, and texts that would show a message file
# that reads its insertion string as anything but plain text.
texts=(
  '正在启动服务...'
  '服务启动失败: 拒绝访问'
  'HTTP服务启动失败: winapi error #10048'
  'percent signs stay: 100% %1 %% %0 %n'
  $'two\r\nlines'
)
for text in "${texts[@]}"; do
  printf '%s' "$text" | timeout 120 wine "$probeExe" "Z:${exe//\//\\}" 1 >"$WINEPREFIX/out" 2>"$WINEPREFIX/err"
  if [ $? = 0 ] && [ "$(cat "$WINEPREFIX/out"; echo x)" = "${text}x" ]; then
    echo "ok: message 1 with '$text' gives the text alone"; passed=$((passed + 1))
  else
    echo "FAILED: message 1 with '$text' gives '$(cat "$WINEPREFIX/out")' $(tr -d '\r' <"$WINEPREFIX/err")"; failed=$((failed + 1))
  fi
done
echo "messages: $passed passed, $failed failed"
[ "$failed" = 0 ]
