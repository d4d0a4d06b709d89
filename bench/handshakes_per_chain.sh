#!/usr/bin/env bash
# TLS handshakes per analysis chain, as nginx counts them, for each client in
# the same run. nginx (nginx-light) plays the API host on 22346 and the page
# host on 22347 with its default keep-alive; each client runs CHAINS search
# chains and CHAINS detail chains through port 22345 (the Go peer: search
# chains only). From nginx's access log: the connections each host saw
# ($connection), the sessions resumed ($ssl_session_reused) and so the full
# handshakes per chain. tests/nginx/run_nginx_upstream.py --handshakes does
# the counting.
#
# Usage: bench/handshakes_per_chain.sh   (CHAINS=20)
#   the Linux build:   build/linux/quenvar_fixture
#   the Windows build: build/windows/quenvar_fixture.exe under Wine (when wine
#                      is installed and the build exists)
#   the Go peer:       bench/chain_peer, a transport of its own per chain
#                      (when go is on PATH)
#   BEFORE_EXE=path    an earlier Windows build's quenvar_fixture.exe too;
#                      its CA directory is fixture-ca beside it.
set -euo pipefail
benchDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$benchDir/..
script=$root/tests/nginx/run_nginx_upstream.py
chains=${CHAINS:-20}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
workDir=$(mktemp -d /tmp/quenvar-handshakes.XXXXXX)
trap 'rm -rf "$workDir"' EXIT

# One client: its label, then the script's arguments. Prints one row.
count() {
  local label=$1 out
  shift
  if ! out=$(python3 "$script" --nginx "$nginx" --handshakes "$chains" "$@" 2>&1); then
    printf '%-34s failed:\n%s\n' "$label" "$(grep -v '^ok' <<<"$out")"
    return
  fi
  awk -v label="$label" '
    /^chains / { line = $0 }
    /^full TLS handshakes per chain:/ { perChain = $NF }
    END { sub(/^chains /, "", line); printf "%-34s %5s  %s\n", label, perChain, line }' <<<"$out"
}

echo "TLS handshakes per chain through nginx $("$nginx" -v 2>&1 | sed 's|.*/||'), $chains chains of each kind, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %5s  %s\n' client "per chain" "chains, requests, connections nginx saw, sessions resumed, protocols"
count "Linux build (OpenSSL)" --fixture "$root/build/linux/quenvar_fixture" --ca-dir "$root/build/linux/fixture-ca"
if command -v wine >/dev/null && [[ -f $root/build/windows/quenvar_fixture.exe ]]; then
  count "Windows build under Wine (SSPI)" --wine --fixture "$root/build/windows/quenvar_fixture.exe" \
    --ca-dir "$root/build/windows/fixture-ca"
fi
if [[ -n ${BEFORE_EXE:-} ]]; then
  count "earlier Windows build under Wine" --wine --fixture "$BEFORE_EXE" --ca-dir "$(dirname "$BEFORE_EXE")/fixture-ca"
fi
if command -v go >/dev/null; then
  (cd "$benchDir/chain_peer" && go build -o "$workDir/chain_peer") || { echo "the Go peer did not build" >&2; exit 1; }
  count "Go peer (net/http)" --peer --fixture "$workDir/chain_peer" --ca-dir "$root/build/linux/fixture-ca"
fi
