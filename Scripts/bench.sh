#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and runs them: Google Benchmark's
# report, then each figure over its floor (the memory traffic of the work) or
# over a reference implementation (the C library's), then the peak memory of
# `quorvel update` on a 32 MB image against the image's size. The machine's
# load is printed before and after the run: the figures of a shared machine
# mean little without it.
#
#   Scripts/bench.sh            the full run (a few minutes)
#   Scripts/bench.sh --smoke    each benchmark once (a check that each still runs)
#   Scripts/bench.sh -- ARGS    ARGS go to quorvel_bench (e.g. --benchmark_filter=SearchFpt)
#
# BENCH_BUILD_DIR overrides the build tree (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --) shift; extra+=("$@"); break ;;
    *) echo "bench.sh: unknown option $1 (--smoke, -- ARGS)" >&2; exit 2 ;;
  esac
  shift
done

Scripts/install-deps.sh
if ! command -v /usr/bin/time >/dev/null 2>&1 || ! /usr/bin/time -v true >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends time
fi

dir=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCHMARKS=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target quorvel_bench quorvel QuorvelSmm

args=()
if [ "$smoke" = 1 ]; then
  args+=(--smoke)
else
  # Repetitions in random order, so that a figure and its floor or reference
  # meet the same load on the machine; the table uses the medians.
  args+=(--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
         --benchmark_report_aggregates_only=true)
fi
load() { echo "load average (1, 5, 15 min) on $(nproc) cores: $(cut -d' ' -f1-3 /proc/loadavg)"; }
echo "before the run: $(load)"
"$dir/bin/quorvel_bench" "${args[@]}" "${extra[@]}"
echo "after the run: $(load)"

# Peak memory of the command: a 32 MB flash with an 8 MB ME region, updated
# with a newer image of the same layout (whole ME region, mode 2).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
layout=(--flash-size 32M --me-size 8M --bios-size 16M --ftpr 2M --mfs 1M --mfsb 256K --sca 256K --opr1 0x47F000)
"$dir/bin/quorvel" image make -o "$work/current.bin" "${layout[@]}" --seed 1 >/dev/null
"$dir/bin/quorvel" image make -o "$work/new.bin" "${layout[@]}" --seed 2 --fw-version 4.2.0.100 >/dev/null
/usr/bin/time -v -o "$work/time.txt" "$dir/bin/quorvel" update --flash "$work/current.bin" --image "$work/new.bin" \
  --whole-region -q >"$work/update.txt"
grep -q '^outcome: updated' "$work/update.txt" || { cat "$work/update.txt" >&2; exit 1; }
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
image_kb=$(( $(stat -c %s "$work/new.bin") / 1024 ))
awk -v p="$peak_kb" -v i="$image_kb" 'BEGIN {
  r = p / i
  printf "\npeak memory of quorvel update on a 32 MB image: %.1f MB, %.2f times the image (goal below 4: %s)\n",
         p / 1024, r, (r < 4 ? "met" : "MISSED")
}'
