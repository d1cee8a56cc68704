#!/usr/bin/env bash
# Latency against CPU as the relay's write pacing moves: starts one relay server
# per pacing setting, a Redis server and a NATS server on loopback, runs the
# player scenario against each in interleaved rounds (every setting, then the
# peers, for one player count and load shape at a time) and prints a Markdown
# table of each server's medians over the rounds: p50, p99, server CPU and its
# busiest thread's CPU. With CURVE_DOC=1 the table also replaces the curve
# block of docs/PERFORMANCE.md.
#
# The pacing knobs are server settings: --flush-interval (the bound of the
# pacing interval in microseconds; 0 never paces) and the hidden
# --pacing-share (the busy share in percent that pacing holds the I/O thread
# to). Each setting is one set of server arguments.
#
# Environment:
#   BENCH_BUILD_DIR  use the binaries in this build directory and do not build
#   CURVE_SETTINGS   pacing settings separated by ';' (default below)
#   CURVE_PLAYERS    player counts, comma-separated (default 128,254)
#   CURVE_SHAPES     load shapes, comma-separated (default even,random)
#   CURVE_ROUNDS     rounds (default 3)
#   CURVE_RUN_MS     measured interval of each run in ms (default 3000)
#   BENCH_SEED       seed of the random phases (default: picked and printed)
#   BENCH_NO_REDIS, BENCH_NO_NATS  leave that peer out
#   CURVE_DOC        set to 1 to write the table into docs/PERFORMANCE.md
#   CURVE_BLOCK      the marked block of docs/PERFORMANCE.md it writes (default
#                    curve; features for the cost of chat commands and private
#                    mode, see Features there)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
doc=$root/docs/PERFORMANCE.md
cd "$root"

settings=${CURVE_SETTINGS:-"--flush-interval 0;--pacing-share 30;--pacing-share 50;--pacing-share 70;--pacing-share 90;--flush-interval 1700"}
players=${CURVE_PLAYERS:-128,254}
shapes=${CURVE_SHAPES:-even,random}
rounds=${CURVE_ROUNDS:-3}
run_ms=${CURVE_RUN_MS:-3000}
seed=${BENCH_SEED:-$(((RANDOM << 15 | RANDOM) + 1))}
for n in "$rounds" "$run_ms" "$seed"; do
  if [[ ! $n =~ ^[1-9][0-9]*$ ]]; then
    echo "curve.sh: '$n' is not a positive whole number" >&2
    exit 2
  fi
done

# shellcheck source=bench/servers.sh
source "$root/bench/servers.sh"
find_binaries --target quorvane-server quorvane-loadgen

block=${CURVE_BLOCK:-curve}
if [[ ! $block =~ ^(curve|features)$ ]]; then
  echo "curve.sh: CURVE_BLOCK is curve or features, not '$block'" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'stop_all; rm -rf "$work"' EXIT
# The allow file beside every relay's settings file lets the generator's
# loopback players in, so a setting with --private measures private mode
# with every player admitted (a held player would relay nothing).
echo "127.0.0.0/8 never bench players" >"$work/quorvane-allow.txt"

# One relay per setting, without a send budget, like run.sh's player instance.
IFS=';' read -r -a setting_list <<<"$settings"
relay_ports=() relay_pids=()
for k in "${!setting_list[@]}"; do
  # shellcheck disable=SC2086
  start_relay "curve$k" --max-message-rate 0 ${setting_list[$k]}
  relay_ports+=("$started_port") relay_pids+=("$started_pid")
done
args=()
start_redis
start_nats
peer_args=("${args[@]}")

tsv=$work/runs.tsv
common=(--scenarios a --rounds 1 --run-ms "$run_ms" --seed "$seed" --tsv "$tsv")
started=$SECONDS
IFS=',' read -r -a shape_list <<<"$shapes"
IFS=',' read -r -a count_list <<<"$players"
for round in $(seq "$rounds"); do
  for shape in "${shape_list[@]}"; do
    for n in "${count_list[@]}"; do
      echo "round $round of $rounds, $shape, $n players" >&2
      # Each round starts at the next setting, so that no setting always
      # runs first or last after the peers (a host that slows down or
      # speeds up within a round would otherwise favour one position).
      for j in "${!setting_list[@]}"; do
        k=$(((j + round - 1) % ${#setting_list[@]}))
        # Exit status 1 is a missed target, a result here.
        "$loadgen" "${common[@]}" --players "$n" --shapes "$shape" \
          --port "${relay_ports[$k]}" --pid "${relay_pids[$k]}" \
          --relay-label "relay ${setting_list[$k]}" >/dev/null || (($? == 1))
      done
      if ((${#peer_args[@]} > 0)); then
        "$loadgen" "${common[@]}" --players "$n" --shapes "$shape" "${peer_args[@]}" \
          >/dev/null || (($? == 1))
      fi
    done
  done
done
took=$((SECONDS - started))
stop_all

commit=$(commit_text)
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, Linux $(uname -r);" \
    "Redis $redis_line; NATS $nats_line; commit $commit; $rounds rounds of ${run_ms} ms;" \
    "random phases seed $seed; took $took s (\`bench/curve.sh\`)."
  echo
  python3 - "$tsv" <<'EOF'
import statistics
import sys

# Columns of the generator's --tsv lines.
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
groups = {}
for server, shape, players, _senders, p50, p99, cpu, thread, gen, _rate, faults in rows:
    groups.setdefault((shape, int(players), server), []).append((p50, p99, cpu, thread, gen, faults))

def med(values):
    nums = [float(v) for v in values if v != "-"]
    return statistics.median(nums) if nums else None

def cell(v, f):
    return "–" if v is None else f % v

print("| shape | players | server (settings) | p50 ms | p99 ms | server CPU % "
      "| busiest thread CPU % | generator CPU % | faults |")
print("|---|---|---|---|---|---|---|---|---|")
order = {}
for key in groups:
    order.setdefault(key[2], len(order))
for shape, players, server in sorted(groups, key=lambda k: (k[0], k[1], order[k[2]])):
    runs = groups[(shape, players, server)]
    cols = list(zip(*runs))
    faults = sum(int(f) for f in cols[5] if f.isdigit())
    failed = sum(1 for f in cols[5] if not f.isdigit())
    print(f"| {shape} | {players} | {server} | {cell(med(cols[0]), '%.3f')} "
          f"| {cell(med(cols[1]), '%.3f')} | {cell(med(cols[2]), '%.0f')} "
          f"| {cell(med(cols[3]), '%.0f')} | {cell(med(cols[4]), '%.0f')} "
          f"| {faults}{f' ({failed} runs failed)' if failed else ''} |")
print()
print(f"Medians over {len(next(iter(groups.values())))} rounds of each server; CPU in % of one "
      "core over the measured interval.")
EOF
} >"$work/curve.md"

cat "$work/curve.md"
if [[ "${CURVE_DOC:-0}" == 1 ]]; then
  bash "$root/scripts/write-doc-block.sh" "$doc" "$block" "$work/curve.md"
  echo "curve.sh: table written to the $block block of $doc" >&2
fi
