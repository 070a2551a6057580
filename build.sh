#!/usr/bin/env bash
# Builds and runs QuorvelSmm on the simulated platform.
#
#   ./build.sh demo [OPTIONS] [--] [ARGS...]   build, then run `quorvel ARGS` (the built-in demo without ARGS)
#   ./build.sh test [OPTIONS]   build, then run the test suite
#   ./build.sh build [OPTIONS]  build only
# OPTIONS: --10gbe (Pcd10GbeSupport TRUE), --sanitize (ASan + UBSan), --jobs N
# Missing Debian packages are installed first (apt-get; sudo when not root).
set -euo pipefail
cd "$(dirname "$0")"

action=${1:-test}
[ $# -gt 0 ] && shift

gbe=OFF sanitize=OFF jobs=$(nproc)
passthrough=()
# The build's own options come first; for demo, everything after them (or
# after --) goes to quorvel.
while [ $# -gt 0 ]; do
  case "$1" in
    --10gbe) gbe=ON ;;
    --sanitize) sanitize=ON ;;
    --jobs)
      [ $# -ge 2 ] || { echo "build.sh: --jobs needs a number" >&2; exit 2; }
      jobs=$2; shift ;;
    --) shift; [ "$action" = demo ] && passthrough=("$@"); break ;;
    *)
      if [ "$action" = demo ]; then passthrough=("$@"); break; fi
      echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

Scripts/install-deps.sh

dir=build
[ "$gbe" = ON ] && dir=$dir-10gbe
[ "$sanitize" = ON ] && dir=$dir-sanitize

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_10GBE_SUPPORT=$gbe -DQUORVEL_SANITIZE=$sanitize >/dev/null
cmake --build "$dir" -j "$jobs"

case "$action" in
  build) ;;
  demo) exec "$dir/bin/quorvel" "${passthrough[@]}" ;;
  test)
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure ;;
  *) echo "build.sh: unknown action $action (demo, test, build)" >&2; exit 2 ;;
esac
