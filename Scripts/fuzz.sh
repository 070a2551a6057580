#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them in parallel for a given time.
#
#   Scripts/fuzz.sh [--time SECONDS] [--10gbe] [--keep-going N] [TARGET...]
#
#   --time SECONDS   time per target (default 600); the targets run side by side
#   --10gbe          run every target against the module built with
#                    Pcd10GbeSupport TRUE (TenGbeNvm always is)
#   --keep-going N   restart a target after a finding, up to N findings each
#                    (default 3)
#   TARGET           SetNewImage Update CurrentMeRegion SpiDescriptor TenGbeNvm
#                    Mkhi Ras Sequence (default: all)
#
# New coverage goes to build-fuzz*/fuzz-work/<target>/ (the committed corpus
# in Fuzz/corpus/<target>/ is read, not written). A restart after a finding
# reads neither the finding nor any corpus input equal to it (it would stop
# again at once): the findings wait in build-fuzz*/fuzz-out/<target>/findings/
# and the restart reads a copy of the committed corpus without them. When the
# run ends, every finding (crash, leak, timeout, out of memory) is moved into
# Fuzz/corpus/<target>/ as regression-<kind>-<sha1>, so that the replay tests
# keep it; the script then exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=600 gbe_all=0 keep_going=3
all_targets=(SetNewImage Update CurrentMeRegion SpiDescriptor TenGbeNvm Mkhi Ras Sequence)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift ;;
    --10gbe) gbe_all=1 ;;
    --keep-going) keep_going=$2; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz.sh: unknown target $t" >&2; exit 2; }
done

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (Debian package clang)" >&2; exit 2; }

build_dir() {  # target -> build directory
  if [ "$1" = TenGbeNvm ] || [ $gbe_all = 1 ]; then echo build-fuzz-10gbe; else echo build-fuzz; fi
}

configure_and_build() {  # dir gbe targets...
  local dir=$1 gbe=$2; shift 2
  CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON -DQUORVEL_SANITIZE=ON \
    -DQUORVEL_TESTS=OFF -DQUORVEL_10GBE_SUPPORT="$gbe" >/dev/null
  local names=()
  for t in "$@"; do names+=("quorvel_fuzz_$t"); done
  cmake --build "$dir" -j "$(nproc)" --target "${names[@]}"
}

plain=() gbe=()
for t in "${targets[@]}"; do
  if [ "$(build_dir "$t")" = build-fuzz ]; then plain+=("$t"); else gbe+=("$t"); fi
done
[ ${#plain[@]} -gt 0 ] && configure_and_build build-fuzz OFF "${plain[@]}"
[ ${#gbe[@]} -gt 0 ] && configure_and_build build-fuzz-10gbe ON "${gbe[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: libFuzzer runs until the time is spent; after a finding it is
# started again with the time left, up to keep_going findings. The restart
# reads the new coverage and a copy of the committed corpus, both without the
# inputs the findings came from; the findings join Fuzz/corpus at the end.
run_target() {
  local t=$1 dir out work seeds kept deadline left round=0
  dir=$(build_dir "$t")
  out="$dir/fuzz-out/$t" work="$dir/fuzz-work/$t" seeds="$dir/fuzz-out/$t/corpus" kept="$dir/fuzz-out/$t/findings"
  mkdir -p "$out" "$work"
  rm -rf "$out"/run-*.log "$out/elapsed" "$seeds" "$kept"
  mkdir -p "$seeds" "$kept"
  cp -rp "Fuzz/corpus/$t/." "$seeds/"
  local start
  start=$(date +%s)
  deadline=$(( start + seconds ))
  while :; do
    left=$(( deadline - $(date +%s) ))
    [ $left -le 0 ] && break
    round=$((round + 1))
    "$dir/bin/quorvel_fuzz_$t" -max_total_time="$left" -timeout=120 -rss_limit_mb=4096 -malloc_limit_mb=1024 -print_final_stats=1 \
      -artifact_prefix="$out/" "$work" "$seeds" >"$out/run-$round.log" 2>&1 || true
    local found
    found=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    [ "$found" -eq 0 ] && break
    for f in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*; do
      [ -f "$f" ] || continue
      local base kind sum
      base=$(basename "$f") kind=${base%%-*}
      # The restart must not read it again: drop every corpus input equal to it.
      sum=$(sha1sum <"$f" | cut -d' ' -f1)
      find "$work" "$seeds" -type f -exec sha1sum {} + | awk -v s="$sum" '$1 == s { print $2 }' | xargs -r rm -f
      mv "$f" "$kept/regression-$kind-${base#*-}"
      echo "$t: finding $base, kept as Fuzz/corpus/$t/regression-$kind-${base#*-}" >>"$out/findings.txt"
    done
    [ "$(wc -l <"$out/findings.txt")" -ge "$keep_going" ] && break
  done
  echo $(( $(date +%s) - start )) >"$out/elapsed"
  mv "$kept"/* "Fuzz/corpus/$t/" 2>/dev/null || true
}

echo "fuzzing ${targets[*]} for ${seconds}s each, in parallel"
for t in "${targets[@]}"; do
  d=$(build_dir "$t")
  rm -f "$d/fuzz-out/$t/findings.txt"
  run_target "$t" &
done
wait

status=0
printf '\n%-16s %12s %10s %8s %9s %8s %13s\n' target executions exec/s "new" findings "time/s" "peak RSS/MB"
for t in "${targets[@]}"; do
  out="$(build_dir "$t")/fuzz-out/$t"
  execs=0 rate=0 units=0 n=0 peak=0 elapsed=0
  for log in "$out"/run-*.log; do
    [ -f "$log" ] || continue
    e=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    u=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
    execs=$((execs + ${e:-0})) units=$((units + ${u:-0}))
    # The process's peak resident memory: libFuzzer's final figure, or the
    # last status line of a run that stopped at a finding.
    p=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
    [ -n "$p" ] || p=$(sed -n 's/.* rss: \([0-9]*\)Mb.*/\1/p' "$log" | sort -n | tail -1)
    [ "${p:-0}" -gt "$peak" ] && peak=$p
  done
  [ -f "$out/elapsed" ] && elapsed=$(cat "$out/elapsed")
  [ "$elapsed" -gt 0 ] && rate=$((execs / elapsed))
  [ -f "$out/findings.txt" ] && n=$(wc -l <"$out/findings.txt")
  printf '%-16s %12d %10d %8d %9d %8d %13d\n' "$t" "$execs" "$rate" "$units" "$n" "$elapsed" "$peak"
  if [ "$n" -gt 0 ]; then
    status=1
    sed 's/^/    /' "$out/findings.txt"
  fi
  # A target needs a few hundred MB (most of it the sanitizer's quarantine);
  # more means that something is kept from input to input.
  if [ "$peak" -gt 1024 ]; then
    echo "    $t: peak memory above 1 GB: something grows across inputs (Docs/fuzzing.md)"
  fi

done
[ $status -eq 0 ] || echo "findings were added to Fuzz/corpus; the replay tests (ctest -R Fuzz) reproduce them"
exit $status
