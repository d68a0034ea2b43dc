#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang 16 (in build-fuzz) and
# runs them.
#
#   scripts/fuzz.sh --check [HARNESS...]
#       What the test command runs: each harness over its committed seeds,
#       then a few seconds of new inputs (HRM_FUZZ_SECONDS, default 3) with a
#       fixed random seed, in a scratch corpus.
#   scripts/fuzz.sh [--seconds N] [HARNESS...]
#       A campaign: each harness for N seconds (default 600), one after the
#       other, HRM_JOBS libFuzzer processes each. The corpus grows in
#       build-fuzz/corpus/NAME, crash inputs land in build-fuzz/crashes/.
#
# A crash input that is worth keeping goes into fuzz/seeds/NAME (and into a
# regression test of the code it broke).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${HRM_JOBS:-$(nproc)}
build="$root/build-fuzz"

check=0
seconds=600
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1; seconds=${HRM_FUZZ_SECONDS:-3} ;;
    --seconds) seconds=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) harnesses+=("$1") ;;
  esac
  shift
done

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHRM_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"

if [ ${#harnesses[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/seeds/*/; do harnesses+=("$(basename "$dir")"); done
fi

# Inputs are kept small so that the short runs go far; the bridge and the pool
# replies wait on real connections, hence the generous time limit per input.
# The harnesses' own log goes to standard output, which is not wanted here.
export HRM_FUZZ_FLAGS="-max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1"
if [ $check -eq 1 ]; then
  scratch="$build/check"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  run_one() {
    local name=$1
    mkdir -p "$scratch/$name/corpus"
    # shellcheck disable=SC2086
    if "$build/fuzz/fuzz_$name" $HRM_FUZZ_FLAGS -seed=1 -max_total_time="$seconds" \
         -artifact_prefix="$scratch/$name/" "$scratch/$name/corpus" "$root/fuzz/seeds/$name" \
         >/dev/null 2>"$scratch/$name/log"; then
      echo "fuzz_$name: $(grep -E '^stat::number_of_executed_units' "$scratch/$name/log" | awk '{print $2}') runs"
    else
      echo "fuzz_$name FAILED; its log ($scratch/$name/log) ends:"
      tail -n 60 "$scratch/$name/log"
      return 1
    fi
  }
  export -f run_one
  export build scratch seconds root
  printf '%s\n' "${harnesses[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
  exit
fi

crashes="$build/crashes"
mkdir -p "$crashes"
found=0
for name in "${harnesses[@]}"; do
  corpus="$build/corpus/$name"
  rm -rf "$build/logs/$name"
  mkdir -p "$corpus" "$build/logs/$name"
  echo "== fuzz_$name for $seconds s"
  # shellcheck disable=SC2086
  (cd "$build/logs/$name" && "$build/fuzz/fuzz_$name" $HRM_FUZZ_FLAGS -max_total_time="$seconds" \
     -jobs="$jobs" -workers="$jobs" -artifact_prefix="$crashes/$name-" "$corpus" "$root/fuzz/seeds/$name" \
     >/dev/null 2>&1) || true
  # The jobs write their figures as they end, which can be after the parent.
  for _ in $(seq 60); do
    [ "$(grep -al '^stat::number_of_executed_units' "$build/logs/$name"/fuzz-*.log 2>/dev/null | wc -l)" -ge "$jobs" ] && break
    sleep 1
  done
  grep -ah '^stat::number_of_executed_units' "$build/logs/$name"/fuzz-*.log 2>/dev/null |
    awk -v n="$name" '{s += $2} END {print "fuzz_" n ": " s " runs"}'
  if compgen -G "$crashes/$name-*" >/dev/null; then
    echo "crash inputs of fuzz_$name are in $crashes"
    found=1
  fi
done
exit $found
