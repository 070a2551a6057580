#!/usr/bin/env bash
# Builds QuorvelPkg with EDK II's own tools against EDK II's own headers:
# `build -p QuorvelPkg.dsc -a X64 -t GCC` for DEBUG and RELEASE, each with
# Pcd10GbeSupport FALSE and TRUE, and checks every result (Scripts/edk2-check.py):
#
#   - QuorvelSmm.efi is a PE32+ x86-64 image with an SMM driver's subsystem,
#     its .depex beside it;
#   - the linked image leaves no symbol undefined and exports no C++ name;
#   - every symbol the package's own code takes from outside it comes from a
#     library instance the DSC names: no host function, no C++ runtime, no
#     compiler helper;
#   - the 10GbE code is in the image exactly when Pcd10GbeSupport is TRUE;
#
# and, before building, that the package's units include nothing but the
# package's, their own and MdePkg's headers, that every unit is in its
# folder's INF, and that QuorvelPkg.dec gives the protocols the GUIDs the
# headers (and the host build) use. Prints the sizes.
#
#   Scripts/edk2-build.sh [--jobs N]
#
# EDK2_PATH: the EDK II tree (MdePkg, BaseTools, edksetup.sh); default
# ../shared/edk2 beside the repository. The tree is only read: the C tools
# are built once in a copy of its BaseTools under build-edk2/tools, and the
# build runs in the workspace build-edk2/workspace (WORKSPACE), which finds
# this package and MdePkg through PACKAGES_PATH.
#
# Exits 3 when there is no EDK II tree, 1 on a failed build or check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc)
case "$#:${1:-}" in
  0:) ;;
  2:--jobs) jobs=$2 ;;
  1:-h|1:--help) sed -n '2,30p' "$0"; exit 0 ;;
  *) echo "usage: Scripts/edk2-build.sh [--jobs N]" >&2; exit 2 ;;
esac

edk2=${EDK2_PATH:-$root/../shared/edk2}
if [ ! -f "$edk2/edksetup.sh" ] || [ ! -d "$edk2/MdePkg" ] || [ ! -d "$edk2/BaseTools" ]; then
  echo "edk2-build.sh: no EDK II tree at $edk2 (set EDK2_PATH)" >&2
  exit 3
fi
edk2=$(cd "$edk2" && pwd)
out=$root/build-edk2
mkdir -p "$out"

# The sources are checked first; the builds run even when that fails, so
# that one run shows everything that is wrong.
failed=0
python3 Scripts/edk2-check.py sources "$root" "$edk2" || failed=1

# C tools, once per EDK II tree. Their makefiles reach MdePkg/Include as a
# sibling of BaseTools, hence the link beside the copy.
tools=$out/tools
if [ ! -x "$tools/BaseTools/Source/C/bin/GenFw" ] || [ "$(cat "$tools/tree" 2>/dev/null)" != "$edk2" ]; then
  echo "edk2-build.sh: building EDK II's C tools from $edk2/BaseTools in $tools"
  rm -rf "$tools" "$out/workspace/Conf"
  mkdir -p "$tools"
  cp -R "$edk2/BaseTools" "$tools/BaseTools"
  chmod -R u+w "$tools/BaseTools"
  ln -s "$edk2/MdePkg" "$tools/MdePkg"
  if ! make -C "$tools/BaseTools/Source/C" -j "$jobs" APPLICATIONS="GenFw GenFfs GenSec GenFv VolInfo" \
       >"$out/tools.log" 2>&1; then
    tail -30 "$out/tools.log" >&2
    echo "edk2-build.sh: the C tools do not build (log: $out/tools.log)" >&2
    exit 1
  fi
  echo "$edk2" >"$tools/tree"
fi

export WORKSPACE=$out/workspace
export PACKAGES_PATH=$root:$edk2
export EDK_TOOLS_PATH=$tools/BaseTools
mkdir -p "$WORKSPACE/Conf"
# edksetup.sh reads unset variables and takes arguments from "$@".
set +u
set --
# shellcheck disable=SC1091
. "$edk2/edksetup.sh" >"$out/edksetup.log" 2>&1 || { cat "$out/edksetup.log" >&2; exit 1; }
set -u

summary=()
for target in DEBUG RELEASE; do
  for pcd in FALSE TRUE; do
    config="$target, Pcd10GbeSupport $pcd"
    output=Build/QuorvelPkg-Pcd10GbeSupport-$pcd
    log=$out/build-$target-$pcd.log
    start=$SECONDS
    if ! build -p QuorvelPkg.dsc -a X64 -t GCC -b "$target" -n "$jobs" \
         --pcd gQuorvelPkgTokenSpaceGuid.Pcd10GbeSupport=$pcd \
         -D QUORVEL_OUTPUT_DIRECTORY=$output >"$log" 2>&1; then
      grep -E 'error:|error [0-9A-F]{4}:|undefined reference|not found|^\s+/.*\.(inf|dsc|dec)' "$log" | head -30 >&2 || true
      echo "edk2-build.sh: $config: build failed (log: $log)" >&2
      failed=1
      continue
    fi
    echo "EDK II build ($config): $((SECONDS - start)) s, $WORKSPACE/$output/${target}_GCC/X64/QuorvelSmm.efi"
    if ! python3 "$root/Scripts/edk2-check.py" image "$root" "$edk2" "$WORKSPACE/$output/${target}_GCC/X64" "$pcd"; then
      echo "edk2-build.sh: $config: checks failed" >&2
      failed=1
      continue
    fi
    summary+=("$target $pcd $(stat -c %s "$WORKSPACE/$output/${target}_GCC/X64/QuorvelSmm.efi")")
  done
done

if [ $failed -ne 0 ]; then
  echo "EDK II build: FAILED" >&2
  exit 1
fi
echo "EDK II build: passed; QuorvelSmm.efi sizes:"
printf '  %-8s Pcd10GbeSupport %-5s %s bytes\n' $(printf '%s\n' "${summary[@]}")
