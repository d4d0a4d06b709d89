#!/usr/bin/env bash
# Checks the Windows upstream client (upstream_probe.exe) under Wine against
# the scripted server beside this script, over HTTPS with a throwaway CA and
# over plain HTTP, on 127.0.0.1 ephemeral ports.
# Usage: run-upstream-probe.sh UPSTREAM_PROBE_EXE
set -euo pipefail
probe=$1
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v wine >/dev/null; then
  echo "SKIPPED: wine is not installed, the Windows client was not run"; exit 77
fi
if [ ! -f "$probe" ]; then
  echo "FAILED: $probe is missing: build the upstream_probe target of the Windows build"; exit 1
fi
probe=$(cd "$(dirname "$probe")" && pwd)/$(basename "$probe") # Wine wants absolute paths

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Two CAs: the one that signed the server's certificate, and an unrelated one.
# Names of their own in every run, as a Windows client may keep certificates
# it has seen and find an older CA of the same name first. Their keys are
# RSA: Wine's crypt32 rejects an ECDSA signature whose r or s is shorter
# than 32 bytes (one signature in about 128), which Windows accepts.
run=$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
makeCa() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1 $run" \
    -keyout "$work/$1.key" -out "$work/$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
makeCa probe-ca
makeCa other-ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:localhost,IP:127.0.0.1" > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/probe-ca.pem" -CAkey "$work/probe-ca.key" -CAcreateserial \
  -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

python3 "$here/upstream_probe_server.py" "$work/server.pem" "$work/server.key" "$work/probe-ca.pem" \
  >"$work/ports" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
read -r _ httpsPort _ httpPort _ optPort _ oldPort _ altPort _ dead6 <"$work/ports"
# Addressed by name, so the SNI and name checks are the ones at work.
S=https://localhost:$httpsPort
H=http://localhost:$httpPort
O=https://localhost:$optPort
T11=https://localhost:$oldPort

export WINEPREFIX=${QUENVAR_WINEPREFIX:-$(dirname "$probe")/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
# Wine shows the host's root as drive Z:. Spelled out rather than asked of
# winepath, which prints nothing while the prefix's server is not ready; an
# empty --ca would fail every https call for the wrong reason.
windowsPath() { printf 'Z:%s' "${1//\//\\}"; }
ca=$(windowsPath "$work/probe-ca.pem")
otherCa=$(windowsPath "$work/other-ca.pem")
# The certificates are valid from the second they were made, and a program
# under Wine may read a clock that lags behind: used at once, they are
# sometimes not yet valid there.
sleep 2

runProbe() { # output file, then the probe's arguments
  local out=$1; shift
  timeout 120 wine "$probe" "$@" 2>/dev/null | tr -d '\r' >"$out" || true
}
passed=0 failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }
# The probe's line for step n of a run.
line() { grep -E "^$2 " "$1" || true; }
expect() { # file, step, pattern, what
  if line "$1" "$2" | grep -Eq -- "$3"; then pass "$4"; else fail "$4: $(line "$1" "$2")"; fi
}
msOf() { line "$1" "$2" | sed -nE 's/.* ms=([0-9]+).*/\1/p'; }
within() { # file, step, low ms, high ms, what
  local ms; ms=$(msOf "$1" "$2")
  if [ -n "$ms" ] && [ "$ms" -ge "$3" ] && [ "$ms" -le "$4" ]; then pass "$5 (${ms} ms)"; else fail "$5: ${ms:-no} ms"; fi
}
seen() { grep -c "GET $1\$" "$work/server.log" || true; }
seenPath() { grep -c -F "GET $1" "$work/server.log" || true; }

textHash=$(python3 -c "
import sys; sys.path.insert(0, '$here')
from upstream_probe_server import TEXT
h = 2166136261
for c in TEXT: h = ((h ^ c) * 16777619) & 0xffffffff
print('%08x' % h)")

# One client, the main behaviours.
main=$work/main.out
runProbe "$main" --ca "$ca" \
  GET "$S/peer" GET "$S/peer" \
  POST "$S/echo" '{"a":1}' \
  GET "$S/text" GET "$S/gzip" GET "$S/gzip-corrupt" GET "$S/gzip-cut" \
  POST "$S/redirect/302?to=/echo" '{"b":2}' POST "$S/redirect/307?to=/echo" '{"c":3}' \
  POST "$S/redirect/308?to=/echo" '{"d":4}' POST "$S/redirect/303?to=/echo" '{"e":5}' \
  GET "$S/chain/9" GET "$S/chain/10" GET "$S/noloc" GET "$S/badloc" GET "$S/setcookie" GET "$S/status/404" \
  GET "ftp://localhost/" GET "" GET "https://localhost:1/" \
  GET "$S/redirect/302?to=$H/echo" GET "$H/echo" \
  GET "$S/slow" GET "$S/slowhead"
cat "$main"
if ! line "$main" 1 | grep -q 'status=200'; then
  # Why the certificate was refused: crypt32's chain trace of one call, the
  # clock and the certificates' dates.
  echo "the first https call failed; the chain as crypt32 built it for one more call:"
  WINEDEBUG=trace+chain timeout 60 wine "$probe" --ca "$ca" GET "$S/peer" >/dev/null 2>"$work/chain.trace" || true
  # The chains built for this call come last, after Wine's check of the host's roots.
  grep -E 'error status|probe-ca|localhost|signature|time valid' "$work/chain.trace" | tail -12 || true
  echo "now: $(date -u '+%F %T') UTC; ca file: $ca"
  for pem in probe-ca server; do echo "$pem: $(openssl x509 -in "$work/$pem.pem" -noout -serial -dates | tr '\n' ' ')"; done
fi
port1=$(line "$main" 1 | sed -nE 's/.*head="([0-9]+)".*/\1/p')
expect "$main" 1 'status=200' "GET over HTTPS trusting the extra CA file"
port2=$(line "$main" 2 | sed -nE 's/.*head="([0-9]+)".*/\1/p')
if [ -n "$port1" ] && [ "$port1" = "$port2" ]; then
  pass "the next call reuses the connection the upstream left alone"
else fail "the second call came from port ${port2:-none}, the first from ${port1:-none}"; fi
expect "$main" 3 'status=200 .*head="m=POST ae=gzip ct=application/json cl=7 ua=- ck=- b=\{\\x22a\\x22:1\}"' \
  "POST carries its body, Content-Type, Content-Length and Accept-Encoding, no user agent"
expect "$main" 4 "bytes=100000 fnv=$textHash" "a plain body arrives whole"
expect "$main" 5 "status=200 bytes=100000 fnv=$textHash .*\"\$" "a gzip body arrives decoded"
expect "$main" 6 'body-error=badReply' "a corrupt gzip body fails as badReply"
expect "$main" 7 'body-error=badReply' "a truncated gzip body fails as badReply"
expect "$main" 8 'status=200 .*head="m=GET ae=gzip ct=- cl=- ua=- ck=- b="' "302 turns the POST into a GET without body"
expect "$main" 9 'head="m=POST ae=gzip ct=application/json cl=7 ua=- ck=- b=\{\\x22c\\x22:3\}"' "307 repeats the POST and its body"
expect "$main" 10 'head="m=POST .*b=\{\\x22d\\x22:4\}"' "308 repeats the POST and its body"
expect "$main" 11 'head="m=GET .*cl=- .*b="' "303 turns the POST into a GET"
expect "$main" 12 'status=200 .*m=GET' "nine redirects in a row are followed"
expect "$main" 13 'error=tooManyRedirects' "a tenth redirect fails the call"
expect "$main" 14 'status=302 .*head="no location here"' "a redirect status without Location is the reply"
expect "$main" 15 'error=badAddress' "a Location that is not http or https fails as badAddress"
expect "$main" 16 'head="m=GET .*ck=- ' "a cookie set by a reply is not sent back"
expect "$main" 17 'status=404 .*head="status body 404"' "a 404 reply is a success of the call"
expect "$main" 18 'error=badAddress' "an ftp address fails as badAddress"
expect "$main" 19 'error=badAddress' "an empty address fails as badAddress"
expect "$main" 20 'error=connectFailed' "a refused connection fails as connectFailed"
expect "$main" 21 'status=200 .*m=GET' "a redirect from https to http is followed"
expect "$main" 22 'status=200 .*ae=gzip' "plain http works"
expect "$main" 23 'status=200 .*body-error=timedOut' "a body still arriving after 10 s is cut off with timedOut"
within "$main" 23 9500 11500 "the slow body is cut at the budget"
firstMs=$(line "$main" 23 | sed -nE 's/.* first=([0-9]+) .*/\1/p')
if [ -n "$firstMs" ] && [ "$firstMs" -le 2000 ]; then pass "a body's bytes are read as they arrive (the first after ${firstMs} ms)"
else fail "the slow body's first bytes were read after ${firstMs:-no} ms"; fi
expect "$main" 24 'error=timedOut' "a reply head later than 10 s fails with timedOut"
within "$main" 24 9500 11500 "the slow head fails at the budget"
if grep -q '^closed ' "$main"; then pass "every connection is released and the io_context ends"; else fail "the probe did not end"; fi
if grep -q 'read-after-close=WRONG' "$main"; then fail "a read after close did not fail as closed"; else pass "reads after close fail as closed"; fi

# Bodies cut short, codings, the Location's bytes, a server asking for an
# optional client certificate, a connection dying under a request.
more=$work/more.out
runProbe "$more" --ca "$ca" \
  GET "$S/short" GET "$H/short" GET "$S/chunk-cut" GET "$S/chunk-cut" GET "$S/chunk-cut" \
  GET "$S/xgzip" GET "$S/gzip2" GET "$S/deflate" GET "$S/rawloc" GET "$O/peer" \
  GET "$S/peer" GET "$S/drop" GET "$S/slow-chunked"
cat "$more"
expect "$more" 1 'bytes=10 .*body-error=readFailed' "a body shorter than its Content-Length fails as readFailed (https)"
expect "$more" 2 'bytes=10 .*body-error=readFailed' "a body shorter than its Content-Length fails as readFailed (http)"
for n in 3 4 5; do
  expect "$more" $n 'body-error=readFailed' "a chunked body cut before its last chunk fails (run $n)"
done
expect "$more" 6 "status=200 bytes=100000 fnv=$textHash" "an x-gzip body arrives decoded"
expect "$more" 7 "status=200 bytes=100000 fnv=$textHash" "a body gzip-coded twice arrives decoded"
expect "$more" 8 'bytes=0 .*body-error=badReply' "a coding never asked for is unreadable"
expect "$more" 9 'status=200 .*m=GET' "a Location with raw UTF-8 bytes is followed"
if [ "$(seenPath '/echo?x=%C3%A9')" -ge 1 ]; then pass "the Location's raw bytes are escaped as they came"
else fail "the Location's raw bytes were changed: $(grep -F 'GET /echo?x=' "$work/server.log" | tail -1)"; fi
expect "$more" 10 'status=200' "a server asking for an optional client certificate is answered without one"
# /drop closes a reused connection without a reply, after the request came:
# it may have been acted on, so it is not sent again.
expect "$more" 12 'error=badReply' "a request the upstream dropped on a kept connection fails"
if [ "$(seen /drop)" = 1 ]; then pass "that request reached the upstream once"; else fail "it reached the upstream $(seen /drop) times"; fi
# Each chunk is handed out as it comes, not held until the next one's size
# line 2 s later, nor until the end 8 s later.
expect "$more" 13 'status=200 bytes=100 .*first=[0-9]+ ' "a chunked body that trickles arrives whole"
firstMs=$(line "$more" 13 | sed -nE 's/.* first=([0-9]+) .*/\1/p')
if [ -n "$firstMs" ] && [ "$firstMs" -le 1000 ]; then pass "its first chunk is read as it arrives (after ${firstMs} ms)"
else fail "its first chunk was read after ${firstMs:-no} ms"; fi

# The upstream closes a connection idle for 1 s (close_notify, then FIN); the
# next call comes 2 s after the first. The check before reuse finds the
# close, so the call goes out once, on a new connection.
runProbe "$work/idle.out" --ca "$ca" GET "$S/idle-close?call=1" WAIT 2000 GET "$S/idle-close?call=2"
cat "$work/idle.out"
expect "$work/idle.out" 2 'status=200 .*head="closes when idle"' "a call after the upstream closed an idle connection succeeds"
if [ "$(seen '/idle-close?call=2')" = 1 ]; then pass "that call reached the upstream once"
else fail "it reached the upstream $(seen '/idle-close?call=2') times"; fi

# Verification: without the CA file, and with an unrelated one.
before=$(seen /echo)
runProbe "$work/noca.out" GET "$S/echo"
cat "$work/noca.out"
expect "$work/noca.out" 1 'error=connectFailed' "without the CA file the unknown authority fails as connectFailed"
if [ "$(seen /echo)" = "$before" ]; then pass "without the CA file nothing was sent"; else fail "without the CA file a request was sent"; fi
before=$(seen /echo)
runProbe "$work/other.out" --ca "$otherCa" GET "$S/echo"
cat "$work/other.out"
expect "$work/other.out" 1 'error=connectFailed' "a CA file that did not sign the certificate fails as connectFailed"
if [ "$(seen /echo)" = "$before" ]; then pass "with the wrong CA file nothing was sent"; else fail "with the wrong CA file a request was sent"; fi

# A host given as an address is matched against the certificate's IP
# addresses only: 127.0.0.1 is among them, 127.0.0.2 is not.
before=$(seenPath 'GET /echo')
runProbe "$work/address.out" --ca "$ca" GET "https://127.0.0.1:$httpsPort/peer" GET "https://127.0.0.2:$altPort/echo"
cat "$work/address.out"
expect "$work/address.out" 1 'status=200' "an address the certificate names is trusted"
expect "$work/address.out" 2 'error=connectFailed' "an address the certificate does not name fails as connectFailed"
if [ "$(seenPath 'GET /echo')" = "$before" ]; then pass "nothing was sent to it"; else fail "a request was sent to an unnamed address"; fi
# SNI names the host for a name, and nothing for an address.
addressPort=$(line "$work/address.out" 1 | sed -nE 's/.*head="([0-9]+)".*/\1/p')
if grep -q "^sni $port1 localhost\$" "$work/server.log"; then pass "a host name is sent as SNI"
else fail "the first call's SNI: $(grep "^sni $port1 " "$work/server.log" || echo none)"; fi
if grep -q "^sni $addressPort -\$" "$work/server.log"; then pass "an address is not sent as SNI"
else fail "the address call's SNI: $(grep "^sni ${addressPort:-none} " "$work/server.log" || echo none)"; fi

# A server that speaks nothing newer than TLS 1.1 is refused, whatever the
# credentials let through (Wine's Schannel ignores the protocols
# SCH_CREDENTIALS disables), before a request goes out.
before=$(seenPath 'GET /echo')
runProbe "$work/old.out" --ca "$ca" GET "$T11/echo"
cat "$work/old.out"
expect "$work/old.out" 1 'error=connectFailed' "a TLS 1.1 server fails as connectFailed"
if [ "$(seenPath 'GET /echo')" = "$before" ]; then pass "nothing was sent to it"; else fail "a request was sent over TLS 1.1"; fi

# Connections stay within one client: a fresh one never takes over a
# connection of the one before.
runProbe "$work/fresh.out" --ca "$ca" GET "$S/peer" NEW GET "$S/peer"
cat "$work/fresh.out"
freshPort1=$(line "$work/fresh.out" 1 | sed -nE 's/.*head="([0-9]+)".*/\1/p')
freshPort2=$(line "$work/fresh.out" 2 | sed -nE 's/.*head="([0-9]+)".*/\1/p')
if [ -n "$freshPort1" ] && [ -n "$freshPort2" ] && [ "$freshPort1" != "$freshPort2" ]; then
  pass "a fresh client has connections of its own"
else fail "a fresh client came from port ${freshPort2:-none}, the one before from ${freshPort1:-none}"; fi

# Happy eyeballs: the name stands for [::1], where nothing ever answers,
# then 127.0.0.1; the call goes out over the second well within its budget.
if [ "$dead6" = 1 ]; then
  runProbe "$work/eyeballs.out" --ca "$ca" --resolve ::1,127.0.0.1 GET "$S/peer"
  cat "$work/eyeballs.out"
  expect "$work/eyeballs.out" 1 'status=200' "a dead IPv6 address gives way to a working IPv4 one"
  within "$work/eyeballs.out" 1 0 3000 "the IPv4 connection was tried without waiting for the IPv6 one to fail"
else
  echo "skipped: no IPv6 loopback for a dead address"
fi

# A call under way when its server closes: the io_context is stopped and
# destroyed 1 s into a call whose reply never comes. Its connection closes
# then, not when the process ends 3 s later.
runProbe "$work/stop.out" --ca "$ca" STOP 1000 GET "$S/held"
ended=$(date +%s.%N)
cat "$work/stop.out"
stoppedMs=$(sed -nE 's/^stopped ms=([0-9]+)$/\1/p' "$work/stop.out")
if [ -n "$stoppedMs" ] && [ "$stoppedMs" -lt 5000 ]; then pass "a stop ends a call under way (${stoppedMs} ms)"
else fail "the call was not ended by the stop: ${stoppedMs:-no} ms"; fi
gone=$(sed -nE 's/^gone [0-9]+ ([0-9.]+)$/\1/p' "$work/server.log" | tail -1)
if [ -n "$gone" ] && python3 -c "import sys; sys.exit(0 if $ended - $gone >= 2 else 1)"; then
  pass "the stop closed the call's connection"
else fail "the call's connection closed ${gone:+only }when the process ended (gone ${gone:-never}, ended $ended)"; fi

echo "probe: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
