#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need,
# when any is missing. Idempotent and non-interactive.
set -euo pipefail
# clang, lld and llvm: the firmware build of the module (Scripts/firmware-build.sh).
# gcc, make, uuid-dev, nasm, python3, binutils: EDK II's C tools and its build of
# the package (Scripts/edk2-build.sh).
# parallel: the sharded campaign test (Docs/campaign.md).
# python3-jsonschema: the suite validates every JSON report against Docs/schemas/.
# librsvg2-bin: rsvg-convert renders the flash maps to PNG (Docs/cli.md).
packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
          coreboot-utils uefitool-cli clang lld llvm gcc uuid-dev nasm python3 binutils parallel
          python3-jsonschema librsvg2-bin)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
