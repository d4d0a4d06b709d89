# shellcheck shell=bash
# Shared by the benchmark scripts: starts quenvar and a peer nginx that
# serves the same greeting, each tracked by its PID, and stops them again.
# Source it; it defines functions only.

benchDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
quenvarBin=${QUENVAR_BIN:-$benchDir/../build/linux/quenvar}
quenvarPort=22345
nginxPort=${NGINX_PORT:-22346}
greeting='{"message":"Hello, World!"}'

workDir=""
quenvarPid=""
nginxPid=""

die() { echo "error: $*" >&2; exit 1; }

# Each missing tool is named with the command that installs it.
requireTools() {
  local tool missing=0
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 && continue
    case $tool in
      wrk) echo "missing wrk: apt-get install -y wrk" >&2 ;;
      nginx) echo "missing nginx: apt-get install -y nginx-light" >&2 ;;
      curl) echo "missing curl: apt-get install -y curl" >&2 ;;
      ss) echo "missing ss: apt-get install -y iproute2" >&2 ;;
      *) echo "missing $tool" >&2 ;;
    esac
    missing=1
  done
  [[ -x $quenvarBin ]] || {
    echo "missing $quenvarBin: cmake --preset linux && cmake --build --preset linux --target quenvar -j1" >&2
    missing=1
  }
  ((missing == 0)) || exit 1
}

# Raises the open-file limit as far as allowed; both servers and the load
# generator inherit it. A container may cap the hard limit even for root.
raiseFdLimit() {
  local want=$1
  if (($(ulimit -Hn) < want)); then ulimit -Hn "$want" 2>/dev/null || true; fi
  ulimit -Sn "$(ulimit -Hn)"
  (($(ulimit -n) >= want)) || die "need $want open files, the hard limit is $(ulimit -Hn) (raise it as root)"
}

portInUse() { [[ -n $(ss -Htln "sport = :$1") ]]; }

# The ports given, or quenvar's and nginx's.
requireFreePorts() {
  local port ports=("$@")
  ((${#ports[@]})) || ports=("$quenvarPort" "$nginxPort")
  for port in "${ports[@]}"; do
    ! portInUse "$port" || die "port $port is already in use; stop what listens there first"
  done
}

makeWorkDir() {
  workDir=$(mktemp -d /tmp/quenvar-bench.XXXXXX)
  trap stopServers EXIT
  trap 'exit 130' INT TERM
}

# Waits until the greeting is served on the port, at most 10 s.
waitForGreeting() {
  local port=$1 pid=$2 i body
  for ((i = 0; i < 100; i++)); do
    isAlive "$pid" || die "the server on port $port exited during start"
    # The x keeps the greeting's final line feed from being stripped.
    body=$(curl -s --max-time 1 "http://127.0.0.1:$port/hello" 2>/dev/null && echo x) &&
      [[ ${body%x} == "$greeting"$'\n' ]] && return 0
    sleep 0.1
  done
  die "no greeting on port $port after 10 s"
}

# The allocator a program runs with: glibc's own malloc, or a Debian
# package's put in front of it (bench/install-deps.sh installs both).
# Prints the library to preload, nothing for glibc.
allocatorLibrary() {
  local lib
  case $1 in
    glibc) return 0 ;;
    mimalloc) lib=libmimalloc.so.2 ;;
    jemalloc) lib=libjemalloc.so.2 ;;
    *) die "unknown allocator $1: glibc, mimalloc or jemalloc" ;;
  esac
  # awk reads the whole list: ending early would stop ldconfig with
  # SIGPIPE, which pipefail reports as a failure.
  ldconfig -p | awk -v l="$lib" '$1 == l && !found {print $NF; found = 1}' | grep . ||
    die "missing $lib: bench/install-deps.sh"
}

# The allocators $ALLOCATORS names (glibc when unset), each checked before
# anything starts, so a missing one ends the run before its first figure.
# Assign its output (list=$(allocators)): only then does set -e see a failure.
allocators() {
  local allocator
  for allocator in ${ALLOCATORS:-glibc}; do allocatorLibrary "$allocator" >/dev/null; done
  echo "${ALLOCATORS:-glibc}"
}

# How quenvar is named in a table when it runs with allocator $1.
quenvarLabel() { if [[ $1 == glibc ]]; then echo quenvar; else echo "q+$1"; fi; }

# PIN=1 keeps the servers on CPU 1 and the load generator on CPU 0, so that
# the two never take each other's core. Empty: both float.
serverCpu=() clientCpu=()
pinned=""
if [[ ${PIN:-0} == 1 ]]; then
  pinned=", servers on CPU 1 and wrk on CPU 0"
  (($(nproc) >= 2)) || die "PIN=1 needs two CPUs"
  serverCpu=(taskset -c 1) clientCpu=(taskset -c 0)
fi

quenvarAllocator=glibc
startQuenvar() {
  local preload
  preload=$(allocatorLibrary "$quenvarAllocator")
  LD_PRELOAD=$preload "${serverCpu[@]}" "$quenvarBin" 2>"$workDir/quenvar.err" &
  quenvarPid=$!
  waitForGreeting "$quenvarPort" "$quenvarPid"
}

# nginx with a prefix of its own under the work folder, so nothing of the
# system's nginx set-up is read or written. Keep-alive is not limited by
# request count or idle time, as in quenvar. $1: the process lines, two
# workers under a master unless given.
writeNginxConfig() {
  cat >"$workDir/nginx.conf" <<EOF
${1:-worker_processes 2;}
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $workDir/nginx.pid;
error_log $workDir/nginx-error.log warn;
events { worker_connections $(ulimit -n); }
http {
  access_log off;
  keepalive_timeout 3600s;
  keepalive_requests 100000000;
  client_body_temp_path $workDir/body;
  proxy_temp_path $workDir/proxy;
  fastcgi_temp_path $workDir/fastcgi;
  uwsgi_temp_path $workDir/uwsgi;
  scgi_temp_path $workDir/scgi;
  server {
    listen 127.0.0.1:$nginxPort backlog=4096;
    default_type application/json;
    location / { return 200 '$greeting\n'; }
  }
}
EOF
}

# With a command given (a profiler), nginx runs under it as one process
# without a master, so the command sees all of nginx's work.
startNginx() {
  local wrapper=("${serverCpu[@]}")
  if (($#)); then
    writeNginxConfig $'worker_processes 1;\nmaster_process off;'
    wrapper=("$@")
  else
    writeNginxConfig
  fi
  "${wrapper[@]}" nginx -p "$workDir" -c "$workDir/nginx.conf" -e "$workDir/nginx-error.log" 2>"$workDir/nginx.err" &
  nginxPid=$!
  waitForGreeting "$nginxPort" "$nginxPid"
}

# wrk's threads for a number of connections: one for one, two otherwise.
wrkThreads() { if (($1 > 1)); then echo 2; else echo 1; fi; }

# Resident memory of a process and its children (nginx's workers), in KiB.
rssKiB() {
  local pid=$1 total=0 child kib
  for child in $pid $(cat "/proc/$pid/task/"*/children 2>/dev/null); do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$child/status" 2>/dev/null) || kib=0
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# A child that has exited stays a zombie until waited for, and kill -0
# still reaches a zombie; so the state is read instead.
isAlive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [[ -n $state && $state != Z ]]
}

# Runs from the EXIT trap too, so no step may fail under set -e.
stopPid() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  if isAlive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      isAlive "$pid" || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

stopServers() {
  stopPid "$quenvarPid"
  stopPid "$nginxPid"
  quenvarPid="" nginxPid=""
  if [[ -n $workDir ]]; then rm -rf "$workDir"; fi
  workDir=""
}

loadAverage() { awk '{print $1", "$2", "$3}' /proc/loadavg; }
