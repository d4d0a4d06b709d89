#!/usr/bin/env bash
# Installs, once, the build's packages and those the benchmark scripts and
# their profiles use: the load generator, the peer servers (nginx, and Go for
# the chain peer), the profilers and the allocators measured beside the C
# library's.
set -euo pipefail
exec "$(dirname "$0")/../scripts/install-deps.sh" \
  wrk nginx-light curl iproute2 python3 linux-perf heaptrack valgrind gdb libmimalloc2.0 libjemalloc2 golang-go
