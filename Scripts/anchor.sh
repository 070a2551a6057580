#!/usr/bin/env bash
# Times `quorvel update` against flashrom writing the same ME region of the
# same 16 MB pair into its emulated chip (the dummy programmer with an image
# file), whole processes, the two alternating run by run (A B, B A, ...), so
# that both meet the same load on the machine. Prints min / median / max of
# CPU time (user + system) and of wall time for each, the ratios of the
# medians and the load average before and after. Skips (exit 0) when
# flashrom is not installed; it is not installed or run by CI.
#
#   Scripts/anchor.sh              11 runs of each
#   Scripts/anchor.sh --runs N     N runs of each
#
# BENCH_BUILD_DIR overrides the build tree (default build-bench, Release),
# JOBS the build's parallel jobs (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=11
while [ $# -gt 0 ]; do
  case "$1" in
    --runs)
      [ $# -ge 2 ] && [ "$2" -gt 0 ] 2>/dev/null || { echo "anchor.sh: --runs needs a count" >&2; exit 2; }
      runs=$2; shift ;;
    *) echo "anchor.sh: unknown option $1 (--runs N)" >&2; exit 2 ;;
  esac
  shift
done

flashrom=$(command -v flashrom || true)
[ -z "$flashrom" ] && [ -x /usr/sbin/flashrom ] && flashrom=/usr/sbin/flashrom
if [ -z "$flashrom" ]; then
  echo "anchor.sh: flashrom is not installed (Debian package flashrom); nothing measured"
  exit 0
fi

dir=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCHMARKS=ON -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$dir" -j "${JOBS:-6}" --target quorvel QuorvelSmm >/dev/null
quorvel=$dir/bin/quorvel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The 16 MB pair: an 8 MB ME region (FTPR 2 MB, MFS 1 MB, MFSB and SCA
# 256 KB, OPR1 the rest) and a 4 MB BIOS region; the new image is newer
# and differs in every image byte.
layout=(--flash-size 16M --me-size 8M --bios-size 4M --ftpr 2M --mfs 1M --mfsb 256K --sca 256K --opr1 0x47F000)
"$quorvel" image make -o "$work/current.bin" "${layout[@]}" --seed 1 -q
"$quorvel" image make -o "$work/new.bin" "${layout[@]}" --seed 2 --fw-version 4.2.0.100 -q

# flashrom reads the regions from the emulated chip's descriptor (--ifd)
# and writes the ME region only; the chip's contents live in board.bin.
anchor=("$flashrom" -p "dummy:emulate=W25Q128FV,image=$work/board.bin" -w "$work/new.bin" --ifd -i me)
ours=("$quorvel" update --flash "$work/current.bin" --image "$work/new.bin" --whole-region -q --out "$work/result.bin")

# The chip starts from the current flash at every run (copied before the
# run is timed).
fresh_board() { cp "$work/current.bin" "$work/board.bin"; }
run_anchor() {
  "${anchor[@]}" >"$work/anchor.txt" 2>&1 || { cat "$work/anchor.txt" >&2; echo "anchor.sh: flashrom failed" >&2; exit 1; }
}
run_ours() {
  "${ours[@]}" >"$work/ours.txt" || { cat "$work/ours.txt" >&2; echo "anchor.sh: quorvel update failed" >&2; exit 1; }
}

# One run of each first: both must leave the same ME region (the regions
# come from the image's descriptor: base 0x1000, 8 MB).
fresh_board
run_anchor
run_ours
grep -q '^outcome: updated' "$work/ours.txt" || { cat "$work/ours.txt" >&2; exit 1; }
me_base=$((0x1000)) me_size=$((0x800000))
if ! cmp -s <(tail -c +$((me_base + 1)) "$work/board.bin" | head -c $me_size) \
            <(tail -c +$((me_base + 1)) "$work/result.bin" | head -c $me_size); then
  echo "anchor.sh: flashrom and quorvel update left different ME regions" >&2
  exit 1
fi

# One timed run: "wall cpu" in seconds (cpu = user + system of the child).
timed() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" ; } 2>&1 | awk '{printf "%.4f %.4f\n", $1, $2 + $3}'
}
load() { echo "load average (1, 5, 15 min) on $(nproc) cores: $(cut -d' ' -f1-3 /proc/loadavg)"; }

echo "before the runs: $(load)"
: >"$work/anchor.times"
: >"$work/ours.times"
for ((i = 0; i < runs; ++i)); do
  fresh_board
  if ((i % 2 == 0)); then
    timed run_anchor >>"$work/anchor.times"
    timed run_ours >>"$work/ours.times"
  else
    timed run_ours >>"$work/ours.times"
    timed run_anchor >>"$work/anchor.times"
  fi
done
echo "after the runs: $(load)"

# min / median / max of column C (1 wall, 2 cpu) of a file, in ms.
stats() { sort -n -k"$2" "$1" | awk -v c="$2" '{v[NR] = $c * 1000} END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.1f %.1f %.1f\n", v[1], m, v[NR] }'; }
read -r a_cpu_min a_cpu_med a_cpu_max < <(stats "$work/anchor.times" 2)
read -r o_cpu_min o_cpu_med o_cpu_max < <(stats "$work/ours.times" 2)
read -r a_wall_min a_wall_med a_wall_max < <(stats "$work/anchor.times" 1)
read -r o_wall_min o_wall_med o_wall_max < <(stats "$work/ours.times" 1)
echo
echo "the same 16 MB pair, ME region written (8 MB), $runs runs of each, interleaved; min / median / max in ms"
printf '%-44s %-26s %s\n' "" "CPU (user + system)" "wall"
printf '%-44s %-26s %s\n' "flashrom, dummy programmer (W25Q128FV)" "$a_cpu_min / $a_cpu_med / $a_cpu_max" \
  "$a_wall_min / $a_wall_med / $a_wall_max"
printf '%-44s %-26s %s\n' "quorvel update --whole-region --out" "$o_cpu_min / $o_cpu_med / $o_cpu_max" \
  "$o_wall_min / $o_wall_med / $o_wall_max"
awk -v a="$a_cpu_med" -v o="$o_cpu_med" -v aw="$a_wall_med" -v ow="$o_wall_med" 'BEGIN {
  r = a / o
  printf "quorvel update is %.1f times faster in CPU (goal at least 25: %s), %.1f times in wall time\n",
         r, (r >= 25 ? "met" : "MISSED"), aw / ow
}'
