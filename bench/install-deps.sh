#!/usr/bin/env bash
# Installs the Debian packages the benchmark scripts and their profiles use,
# once: the load generator, the peer server, and the profilers. The build's
# own packages come from scripts/install-deps.sh.
set -euo pipefail
packages=(wrk nginx-light curl iproute2 python3 linux-perf heaptrack valgrind gdb)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
