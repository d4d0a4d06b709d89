#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, once, and any
# further packages named as arguments (the benchmarks' own, for example).
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libgtest-dev libgmock-dev
  libssl-dev zlib1g-dev openssl
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 python3 python3-h11 curl chromium nginx-light
  wixl msitools
  clang libclang-rt-14-dev
  "$@"
)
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
