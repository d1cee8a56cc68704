# shellcheck shell=bash disable=SC2034,SC2154  # variables shared with the caller
# Sourced by bench/run.sh and bench/curve.sh: finds (or builds) the programs,
# starts the servers under test on loopback, each on a free port, and stops
# them. The caller sets $root (the source tree) and, before starting servers,
# $work (a scratch directory); every process started goes into $pids, which
# stop_all ends.
pids=()

# Sets $server and $loadgen: from $BENCH_BUILD_DIR when it is set, otherwise
# after building the default preset (with the given build arguments, such as
# "--target a b"; all of it without).
find_binaries() {
  local bin
  if [[ -n "${BENCH_BUILD_DIR:-}" ]]; then
    bin=$BENCH_BUILD_DIR
  else
    cmake --preset default >/dev/null
    cmake --build --preset default "$@"
    bin=$root/build/default
  fi
  server=$bin/src/quorvane-server
  loadgen=$bin/bench/quorvane-loadgen
  local exe
  for exe in "$server" "$loadgen"; do
    [[ -x $exe ]] || { echo "$0: $exe is missing" >&2; exit 2; }
  done
}

stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}

# Waits up to 5 s for a line matching $2 in the log $1; false if none came.
wait_for_line() {
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  grep -q "$2" "$1" 2>/dev/null
}

# Starts a relay server named $1 with the further arguments given; sets
# $started_port and $started_pid. Each runs as shipped, with its status page
# (and its once-a-second sampler) on, on a port of its own.
start_relay() {
  local name=$1
  shift
  local port log=$work/$name.log
  port=$("$loadgen" --free-port)
  "$server" --port "$port" --users 254 --bind 127.0.0.1 --settings "$work/$name.ini" \
    --status-port 0 "$@" \
    </dev/null >"$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  if ! wait_for_line "$log" "Server started on port" || grep -q "binding failed" "$log"; then
    echo "$0: relay server '$name' did not start:" >&2
    cat "$log" >&2
    exit 2
  fi
  started_port=$port
}

# Starts redis-server unless BENCH_NO_REDIS=1 or it is not installed; adds its
# options to the array $args and sets $redis_line to its version ("not
# measured" without it).
start_redis() {
  redis_line="not measured"
  [[ "${BENCH_NO_REDIS:-0}" != 1 ]] && command -v redis-server >/dev/null || return 0
  local port
  port=$("$loadgen" --free-port)
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
    --protected-mode no --daemonize no --dir "$work" --logfile "$work/redis.log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    [[ "$(redis-cli -p "$port" ping 2>/dev/null)" == PONG ]] && break
    sleep 0.05
  done
  args+=(--redis-port "$port" --redis-pid "$pid")
  redis_line=$(redis-server --version | sed -E 's/.* v=([^ ]+).*/\1/')
}

# Starts nats-server unless BENCH_NO_NATS=1 or it is not installed, as it comes:
# no JetStream (off unless asked for), no log file, no monitoring port. Adds its
# options to $args and sets $nats_line to its version ("not measured" without it).
start_nats() {
  nats_line="not measured"
  local nats
  nats=$(command -v nats-server || true)
  [[ -z $nats && -x /usr/sbin/nats-server ]] && nats=/usr/sbin/nats-server
  [[ "${BENCH_NO_NATS:-0}" != 1 ]] || return 0
  if [[ -z $nats ]]; then
    echo "bench: nats-server is missing (scripts/install-deps.sh bench), or set BENCH_NO_NATS=1" >&2
    exit 2
  fi
  local port
  port=$("$loadgen" --free-port)
  "$nats" -a 127.0.0.1 -p "$port" </dev/null >"$work/nats.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  if ! wait_for_line "$work/nats.log" "Server is ready"; then
    echo "$0: nats-server did not start:" >&2
    cat "$work/nats.log" >&2
    exit 2
  fi
  args+=(--nats-port "$port" --nats-pid "$pid")
  nats_line=$("$nats" --version | sed -E 's/^nats-server: v?//')
}

# The commit the binaries were built from, as the results blocks name it.
commit_text() {
  local commit
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "none")
  if [[ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]]; then
    commit+=" with uncommitted changes"
  fi
  echo "$commit"
}
