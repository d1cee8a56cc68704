#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, address and
# undefined-behaviour sanitizers) and runs each for SECONDS seconds, starting
# from the checked-in corpus. A crash leaves its input in the build
# directory's fuzz-artifacts/ and makes this script fail.
#
# Usage: fuzz/run.sh [SECONDS] [TARGET...]     (default 30 s, every target)
# BUILD_DIR=DIR selects another build directory (configured by hand with the
# preset's cache variables); the default is the preset's build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(framing registration profile page rcon proxy_header portmap)
jobs="${FUZZ_BUILD_JOBS:-2}"

scripts/install-deps.sh core fuzz
if [ -n "${BUILD_DIR:-}" ]; then
  build="$BUILD_DIR"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DQUORVANE_BUILD_FUZZ=ON -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_BUILD_TESTS=OFF >/dev/null
else
  build=build/fuzz
  cmake --preset fuzz >/dev/null
fi
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

status=0
for target in "${targets[@]}"; do
  work="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  echo "=== fuzz_$target for ${seconds} s"
  # New inputs go to the work corpus; the checked-in seeds are read only.
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$target" \
      2>"$build/fuzz-$target.log"; then
    echo "fuzz_$target FAILED; see $build/fuzz-$target.log and $artifacts" >&2
    tail -n 40 "$build/fuzz-$target.log" >&2
    status=1
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" \
      "$build/fuzz-$target.log" || true
  fi
done
exit $status
