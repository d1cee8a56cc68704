#!/usr/bin/env bash
# Builds the default preset, starts three relay servers, a Redis server and a
# NATS server on loopback, runs every load scenario against them and rewrites
# the results between the markers in docs/PERFORMANCE.md. The player and
# saturation scenarios run in rounds, relay, Redis and NATS in turn; the
# player scenarios run under each load shape. The block's first line says how
# long the measurements took.
#
# Environment:
#   BENCH_BUILD_DIR  use the binaries in this build directory and do not build
#   BENCH_ROUNDS     rounds of relay and peer runs per scenario (default 3)
#   BENCH_SHAPES     load shapes of the player runs, a list of even, random and
#                    burst (default all three)
#   BENCH_SEED       seed of the random phases (default: the generator picks one
#                    and the Results block names it)
#   BENCH_NO_REDIS   set to 1 to leave Redis out
#   BENCH_NO_NATS    set to 1 to leave NATS out; with neither peer the ratio
#                    targets are not judged
#   BENCH_ARGS       extra arguments for quorvane-loadgen
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
doc=$root/docs/PERFORMANCE.md
cd "$root"

rounds=${BENCH_ROUNDS:-3}
if [[ ! $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "run.sh: BENCH_ROUNDS must be a positive whole number, not '$rounds'" >&2
  exit 2
fi

# shellcheck source=bench/servers.sh
source "$root/bench/servers.sh"
# shellcheck disable=SC2119  # the build takes no arguments of the script
find_binaries
if ! grep -q '<!-- results:begin -->' "$doc" || ! grep -q '<!-- results:end -->' "$doc"; then
  echo "run.sh: $doc lacks the results markers" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'stop_all; rm -rf "$work"' EXIT

# Players, saturation and range. The saturation senders send as fast as the
# relay takes their messages, far over the default send budget of 1000
# messages a second, so this instance has no budget (--max-message-rate 0):
# with one it would read them more slowly and the runs would measure the
# budget, not the relay. Players and range send 30 messages a second each and
# never come near a budget, so they lose nothing by sharing it.
start_relay relay --max-message-rate 0
relay_port=$started_port relay_pid=$started_pid
# A small output limit so that a player who stops reading is dropped within
# seconds. Its players send 30 messages a second, far under the send budget,
# which therefore never engages; the instance keeps the default budget so that
# only the output limit differs from a server as shipped.
start_relay stall --output-limit 32768
stall_port=$started_port stall_pid=$started_pid
# Settings as shipped, for the blaster, a client that sends as fast as it can
# and is read at the default budget. The load generator judges the delivered
# rate against 1000 messages a second, its --budget default, and checks that
# the line this server logs about the blaster names the same rate.
start_relay budget
budget_port=$started_port budget_pid=$started_pid

args=(--port "$relay_port" --pid "$relay_pid" --stall-port "$stall_port" --stall-pid "$stall_pid"
  --budget-port "$budget_port" --budget-pid "$budget_pid" --budget-log "$work/budget.log"
  --rounds "$rounds" --shapes "${BENCH_SHAPES:-even,random,burst}")
if [[ -n "${BENCH_SEED:-}" ]]; then args+=(--seed "$BENCH_SEED"); fi
start_redis
start_nats

# The generator exits 1 when a target is missed; that is a result, not a failure.
status=0
started=$SECONDS
# shellcheck disable=SC2086
"$loadgen" "${args[@]}" ${BENCH_ARGS:-} >"$work/results.md" || status=$?
took=$((SECONDS - started))
stop_all
if ((status > 1)); then
  echo "run.sh: the load generator failed (exit $status)" >&2
  exit "$status"
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
mem=$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
commit=$(commit_text)
rounds_line="$rounds rounds"
if ((rounds == 1)); then rounds_line="1 round"; fi
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $cpu, $(nproc) cores, $mem," \
    "Linux $(uname -r); Redis $redis_line; NATS $nats_line; commit $commit; $rounds_line." \
    "The measurements took $took s."
  echo
  cat "$work/results.md"
} >"$work/block.md"

bash "$root/scripts/write-doc-block.sh" "$doc" results "$work/block.md"
cat "$work/block.md"
echo "run.sh: results written to $doc"
