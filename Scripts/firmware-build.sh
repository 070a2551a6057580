#!/usr/bin/env bash
# Builds the module for firmware: QuorvelSmm/ and Library/, with the host's
# stand-in of the generated entry code, compiled by clang for the x86-64
# UEFI target (PE/COFF objects, freestanding, no exceptions, no RTTI, no C++
# runtime, no red zone) against Include/ and the stand-in firmware headers
# of Platform/Include, in both configurations (Pcd10GbeSupport FALSE and
# TRUE). Needs only Debian's clang; Scripts/edk2-build.sh builds the package
# with EDK II's tools and headers. For each configuration it
#
#   - archives the objects into build-firmware/<config>/QuorvelSmm.a;
#   - checks that every object is PE/COFF x86-64 and has no static
#     constructor or thread-local section;
#   - checks that the symbols the archive leaves undefined are all firmware
#     library functions and globals that the firmware headers declare
#     (Platform/Include, and the PCH class header of Include/Library): no host
#     function, no C++ runtime, no compiler helper;
#   - checks that mContext lies 7 bytes past the start of its storage;
#   - links the archive into an EFI boot-service driver image, with every
#     declared library symbol pointed at a place inside the module, so that
#     nothing else can be left unresolved;
#   - prints the undefined symbols and the sizes (objects and image).
#
#   Scripts/firmware-build.sh [--jobs N]
#
# Exits non-zero on a compile error or a failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs=$2; shift ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "firmware-build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

tool() {
  local t
  for t in "$@"; do
    if command -v "$t" >/dev/null 2>&1; then echo "$t"; return; fi
  done
  echo "firmware-build.sh: none of $* found (Scripts/install-deps.sh installs them)" >&2
  exit 1
}
cxx=$(tool clang++ clang++-14)
ar=$(tool llvm-ar llvm-ar-14)
nm=$(tool llvm-nm llvm-nm-14)
readobj=$(tool llvm-readobj llvm-readobj-14)
link=$(tool lld-link lld-link-14)

resource=$("$cxx" -print-resource-dir)
flags=(--target=x86_64-unknown-windows -std=c++17 -Os
       -ffreestanding -nostdinc -isystem "$resource/include"
       -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
       -mno-red-zone -mno-stack-arg-probe
       -Wall -Wextra -Werror
       -Wundef -include "$root/Platform/ModuleLibs/AutoGen.h"
       -I"$root/Include" -I"$root/Platform/Include" -I"$root/QuorvelSmm")

# The module's units and the host stand-in of the build's generated entry
# code (constructor, entry and destructor lists, protocol identifiers).
mapfile -t sources < <(ls QuorvelSmm/*.cpp Library/*/*.cpp Platform/ModuleLibs/AutoGen.cpp)
out=$root/build-firmware
mkdir -p "$out"

# The library functions and globals Platform/Include declares, and the PCH
# reference class the package declares: every "... EFIAPI Name (" and every
# "extern ... Name;" of those headers.
firmware_headers=(Platform/Include Include/Library/PchCycleDecodingLib.h)
grep -rhoP 'EFIAPI\s+\**\s*\K[A-Za-z_]\w*(?=\s*\()' "${firmware_headers[@]}" >"$out/declared.txt"
grep -rhoP '^\s*extern\s+[^;(]*?\b\K[A-Za-z_]\w*(?=\s*(\[[^]]*\])?\s*;)' "${firmware_headers[@]}" >>"$out/declared.txt"
sort -u -o "$out/declared.txt" "$out/declared.txt"

failed=0
fail() {
  echo "firmware-build.sh: $*" >&2
  failed=1
}

for gbe in 0 1; do
  config=$([ $gbe = 1 ] && echo 10gbe || echo default)
  dir=$out/$config
  rm -rf "$dir"
  mkdir -p "$dir/obj"
  printf '%s\n' "${sources[@]}" |
    xargs -P "$jobs" -I{} sh -c 'o="$1/obj/$(echo "$2" | tr / _ | sed "s/\.cpp$/.obj/")"; shift 2; exec "$@" -c "$0" -o "$o"' \
      {} "$dir" {} "$cxx" "${flags[@]}" -DQUORVEL_PCD_10GBE_SUPPORT=$gbe
  objs=("$dir"/obj/*.obj)
  [ ${#objs[@]} -eq ${#sources[@]} ] || { fail "$config: ${#objs[@]} objects for ${#sources[@]} sources"; continue; }
  "$ar" rcs "$dir/QuorvelSmm.a" "${objs[@]}"

  # Object format and sections.
  for o in "${objs[@]}"; do
    format=$("$readobj" --file-headers "$o" | awk '/^Format:/ {print $2}')
    [ "$format" = COFF-x86-64 ] || fail "$config: $(basename "$o") is $format, not COFF-x86-64"
  done
  "$readobj" --sections "${objs[@]}" | awk '$1 == "Name:" {print $2}' | sort -u >"$dir/sections.txt"
  if grep -E '^\.(CRT|ctors|dtors|init_array|fini_array|tls)' "$dir/sections.txt"; then
    fail "$config: static constructor or thread-local sections (above)"
  fi

  # Undefined symbols of the archive as a whole.
  "$nm" --defined-only --extern-only "$dir/QuorvelSmm.a" 2>/dev/null | awk 'NF >= 3 {print $3}' | sort -u >"$dir/defined.txt"
  "$nm" --undefined-only "$dir/QuorvelSmm.a" 2>/dev/null | awk 'NF >= 2 {print $2}' | sort -u >"$dir/referenced.txt"
  comm -23 "$dir/referenced.txt" "$dir/defined.txt" >"$dir/undefined.txt"
  comm -23 "$dir/undefined.txt" "$out/declared.txt" >"$dir/foreign.txt"
  if [ -s "$dir/foreign.txt" ]; then
    fail "$config: undefined symbols that the firmware headers (${firmware_headers[*]}) do not declare: $(tr '\n' ' ' <"$dir/foreign.txt")"
  fi

  # The context alias: mContext is its storage plus 7, in the same section.
  context=$("$nm" "$dir/obj/QuorvelSmm_QuorvelContext.obj" | awk '$3 == "mContext" || $3 == "mQuorvelContextStorage" {print $3, $1, $2}' | sort)
  storage=$(echo "$context" | awk '$1 == "mQuorvelContextStorage" {print $2}')
  alias=$(echo "$context" | awk '$1 == "mContext" {print $2}')
  if [ -z "$storage" ] || [ -z "$alias" ] || [ $((16#$alias - 16#$storage)) -ne 7 ]; then
    fail "$config: mContext is not mQuorvelContextStorage + 7 ($context)"
  fi

  # The image: each declared library symbol stands for the entry list, so
  # the link fails on any other unresolved symbol.
  alternates=()
  while read -r s; do alternates+=("/alternatename:$s=ProcessModuleEntryPointList"); done <"$dir/undefined.txt"
  if ! "$link" /nologo /machine:x64 /subsystem:efi_boot_service_driver /entry:ProcessModuleEntryPointList \
       /nodefaultlib /opt:noref /wholearchive:"$dir/QuorvelSmm.a" "${alternates[@]}" \
       /out:"$dir/QuorvelSmm.efi" >"$dir/link.log" 2>&1; then
    cat "$dir/link.log" >&2
    fail "$config: the image does not link"
    continue
  fi

  # Sizes: sections of the objects by kind, and of the image.
  "$readobj" --sections "${objs[@]}" | awk '
    $1 == "Name:" { name = $2 }
    $1 == "RawDataSize:" {
      if (name ~ /^\.text/) code += $2
      else if (name ~ /^\.rdata/) ro += $2
      else if (name ~ /^\.data/) data += $2
      else if (name ~ /^\.bss/) bss += $2
    }
    END { printf "%d %d %d %d\n", code, ro, data, bss }' >"$dir/sizes.txt"
  read -r code ro data bss <"$dir/sizes.txt"
  image=$(stat -c %s "$dir/QuorvelSmm.efi")
  image_sections=$("$readobj" --sections "$dir/QuorvelSmm.efi" | awk '
    $1 == "Name:" { name = $2 }
    $1 == "VirtualSize:" { printf "%s %d  ", name, strtonum_hex($2) }
    function strtonum_hex(h,   i, c, v) { v = 0; h = tolower(substr(h, 3));
      for (i = 1; i <= length(h); i++) { c = index("0123456789abcdef", substr(h, i, 1)) - 1; v = v * 16 + c } return v }')
  echo "firmware build ($config, Pcd10GbeSupport $([ $gbe = 1 ] && echo TRUE || echo FALSE)): ${#objs[@]} objects, $dir/QuorvelSmm.a"
  echo "  code $code bytes, read-only data $ro, data $data, zero-initialised data $bss"
  echo "  image QuorvelSmm.efi: $image bytes; sections (virtual size): $image_sections"
  echo "  undefined, all declared by the firmware headers ($(wc -l <"$dir/undefined.txt")): $(tr '\n' ' ' <"$dir/undefined.txt")"
done

if [ $failed -ne 0 ]; then
  echo "firmware build: FAILED" >&2
  exit 1
fi
echo "firmware build: passed"
