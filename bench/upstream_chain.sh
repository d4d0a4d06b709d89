#!/usr/bin/env bash
# The analysis chain under load, beside direct requests to the same fake
# upstream in the same run.
#
# 1. CHAINS concurrent GET /search whose envelope the upstream delays by
#    DELAY_MS: how many answer 200, the wall time (against the same number of
#    envelope requests sent straight to the upstream), the server's thread
#    count and peak memory growth per chain in flight, and its CPU time per
#    chain.
# 2. A BIG_BYTES analysis reply relayed to a reading client: throughput
#    against downloading the same body straight from the upstream, and the
#    server's memory growth while it streams. Median of ROUNDS.
#
# Usage: bench/upstream_chain.sh   (CHAINS=1000 DELAY_MS=2000 BIG_BYTES=268435456 ROUNDS=3)
#   ALLOCATORS="glibc"  both parts are run with each allocator in turn (see
#   servers.sh); the straight figures are taken again beside each.
#   PEERS="go"  then both parts again against each peer doing the same chain:
#   go is bench/chain_peer, Go's net/http with a fresh client per request
#   (the default when go is on PATH).
#   FLOOR=1  then the upstream side of the chain alone, CHAINS at once, by
#   bench/tls_client_floor (Asio driving OpenSSL on the socket, no HTTP
#   library): with one TLS context for the process and with one per
#   connection. What the TLS client costs when nothing else does; the
#   default.
# Needs the native build: quenvar_fixture and fake_upstream_server.
set -euo pipefail
source "$(dirname "$0")/servers.sh"

build=${BUILD_DIR:-$benchDir/../build/linux}
# requireTools also checks the program in quenvarBin; this run starts no
# other quenvar than the fixture program.
quenvarBin=$build/quenvar_fixture
chains=${CHAINS:-1000}
delayMs=${DELAY_MS:-2000}
bigBytes=${BIG_BYTES:-268435456}
rounds=${ROUNDS:-3}
caDir=$build/fixture-ca
upstreamPid=""
programPid=""
samplerPid=""
peers=${PEERS-go}
if [[ -z ${PEERS+set} ]] && ! command -v go >/dev/null; then
  peers=""
  echo "note: go is not on PATH, so the Go peer is left out of this run"
fi

for exe in quenvar_fixture fake_upstream_server; do
  [[ -x $build/$exe ]] || die "missing $build/$exe: cmake --build --preset linux"
done
requireTools curl ss python3
raiseFdLimit $((chains * 4 + 1024))
requireFreePorts 22345 22346
makeWorkDir

cleanup() {
  [[ -n $samplerPid ]] && kill "$samplerPid" 2>/dev/null
  [[ -n $programPid ]] && stopPid "$programPid"
  [[ -n $upstreamPid ]] && stopPid "$upstreamPid"
  rm -rf "$workDir"
}
trap cleanup EXIT

startUpstream() {
  mkdir -p "$caDir"
  "$build/fake_upstream_server" --https-port 22346 --cert-dir "$caDir" --threads "${UPSTREAM_THREADS:-2}" "$@" >"$workDir/upstream.out" &
  upstreamPid=$!
  for _ in $(seq 100); do [[ -s $workDir/upstream.out ]] && return; sleep 0.1; done
  die "the fake upstream did not start"
}

# The server under test on port 22345: quenvar_fixture with $allocator in
# front of malloc, or the peer named by $peer.
startProgram() {
  local preload
  case $peer in
    "")
      preload=$(allocatorLibrary "$allocator")
      LD_PRELOAD=$preload "$build/quenvar_fixture" 2>"$workDir/program.err" &
      ;;
    go) "$workDir/chain_peer" -port 22345 -ca "$caDir/ca.pem" 2>"$workDir/program.err" & ;;
  esac
  programPid=$!
  for _ in $(seq 100); do
    curl -fs -o /dev/null http://127.0.0.1:22345/hello && return
    sleep 0.1
  done
  die "$server did not start"
}

stopBoth() {
  stopPid "$programPid"
  programPid=""
  stopPid "$upstreamPid"
  upstreamPid=""
}

status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Samples the program's resident memory and thread count every 20 ms into
# $workDir/samples until killed.
startSampler() {
  (while :; do echo "$(status "$programPid" VmRSS) $(status "$programPid" Threads)"; sleep 0.02; done) \
    >"$workDir/samples" 2>/dev/null &
  samplerPid=$!
}
stopSampler() {
  kill "$samplerPid" 2>/dev/null; wait "$samplerPid" 2>/dev/null || true
  samplerPid=""
}
maxColumn() { awk -v c="$1" '$c > m {m = $c} END {print m + 0}' "$workDir/samples"; }

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# 1. Chains in flight.
chainsInFlight() {
  echo "== $label: $chains concurrent chains, envelope delayed ${delayMs} ms ($(nproc) cores, load $(loadAverage))"
  startUpstream --envelope-delay-ms "$delayMs"
  direct=$(python3 "$benchDir/chain_clients.py" 127.0.0.1 22346 "/api/search?keyword=d{i}" "$chains" --tls "$caDir/ca.pem")
  echo "straight to the upstream (envelope only): ok failed wall: $direct"
  startProgram
  python3 "$benchDir/chain_clients.py" 127.0.0.1 22345 /hello 50 >/dev/null # warm up
  threadsIdle=$(status "$programPid" Threads)
  rssBefore=$(status "$programPid" VmRSS)
  ticksBefore=$(cpuTicks "$programPid")
  startSampler
  through=$(python3 "$benchDir/chain_clients.py" 127.0.0.1 22345 "/search?keyword=k{i}" "$chains")
  stopSampler
  ticks=$(($(cpuTicks "$programPid") - ticksBefore))
  hz=$(getconf CLK_TCK)
  echo "through $server (three upstream calls each): ok failed wall: $through"
  echo "threads: $threadsIdle idle, $(maxColumn 2) at most while serving"
  echo "resident memory: $rssBefore KiB before, $(maxColumn 1) KiB at most;" \
    "$(( ($(maxColumn 1) - rssBefore) * 1024 / chains )) bytes per chain in flight"
  echo "CPU time: $(awk -v t="$ticks" -v hz="$hz" -v n="$chains" 'BEGIN {printf "%.2f ms per chain", t * 1000 / hz / n}')"
  stopBoth

}

# 3. The upstream calls alone, no HTTP library and no server in front.
clientFloor() {
  echo "== the TLS client alone: $chains concurrent chains, envelope delayed ${delayMs} ms ($(nproc) cores, load $(loadAverage))"
  startUpstream --envelope-delay-ms "$delayMs"
  local contexts result failures=0
  for contexts in shared per-connection; do
    # It exits 1 when a chain failed; its line is printed all the same.
    result=$("$workDir/tls_client_floor" 22346 "$caDir/ca.pem" "$chains" "$contexts") || failures=1
    read -r ok failed cpu bytes <<<"$result"
    echo "one TLS context $([[ $contexts == shared ]] && echo "for the process" || echo "per connection"):" \
      "${ok:-0} ok, ${failed:-?} failed; ${cpu:-?} ms CPU and ${bytes:-?} bytes per chain in flight"
  done
  stopPid "$upstreamPid"
  upstreamPid=""
  ((failures == 0)) || die "tls_client_floor: chains failed, so its figures do not count"
}

# 2. One big analysis reply.
bigReply() {
  echo "== $label: a $((bigBytes >> 20)) MiB analysis reply, $rounds rounds"
  startUpstream --analysis-bytes "$bigBytes"
  startProgram
  relayed=() straight=() growth=()
  for round in $(seq "$rounds"); do
    straight+=("$(curl -s -o /dev/null --cacert "$caDir/ca.pem" -w '%{speed_download}' https://127.0.0.1:22346/download)")
    rssBefore=$(status "$programPid" VmRSS)
    startSampler
    relayed+=("$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:22345/search?keyword=big$round")")
    stopSampler
    growth+=("$(( $(maxColumn 1) - rssBefore ))")
    echo "round $round: straight ${straight[-1]} B/s, relayed ${relayed[-1]} B/s, memory +${growth[-1]} KiB"
  done
  s=$(printf '%s\n' "${straight[@]}" | median)
  r=$(printf '%s\n' "${relayed[@]}" | median)
  g=$(printf '%s\n' "${growth[@]}" | median)
  awk -v s="$s" -v r="$r" -v g="$g" 'BEGIN {
    printf "median: straight %.0f MB/s, relayed %.0f MB/s, ratio %.2f; memory growth %d KiB\n", s / 1e6, r / 1e6, r / s, g }'
  stopBoth
}

allocatorList=$(allocators)
for peer in $peers; do
  case $peer in
    go) (cd "$benchDir/chain_peer" && go build -o "$workDir/chain_peer") || die "the Go peer did not build" ;;
    *) die "unknown peer $peer: go" ;;
  esac
done

if [[ ${FLOOR:-1} == 1 ]]; then
  c++ -std=c++20 -O2 -o "$workDir/tls_client_floor" "$benchDir/tls_client_floor/main.cpp" -lssl -lcrypto -pthread ||
    die "tls_client_floor did not build"
fi

# label heads each part's lines; server names what is measured.
peer="" server=quenvar
for allocator in $allocatorList; do
  label=$allocator
  chainsInFlight
  bigReply
done
for peer in $peers; do
  label=$peer server="the $peer peer"
  chainsInFlight
  bigReply
done
[[ ${FLOOR:-1} != 1 ]] || clientFloor
