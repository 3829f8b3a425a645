#!/usr/bin/env bash
# The cross-compile check for macOS on 64-bit Arm, the product's own
# platform: builds the monitor and the tunnel (without the tailnet node) for
# aarch64-macos with Zig, warnings as errors, and checks that both are arm64
# Mach-O executables and that the monitor exports qm_process_identities.
# A build check, not a test: nothing built here runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
scripts/bootstrap-macos.sh
cmake --preset macos-arm64 >/dev/null
cmake --build --preset macos-arm64

fail() {
  echo "check-macos: $*" >&2
  exit 1
}
for program in qm_resource_monitor vellane-tunnel; do
  kind=$(file -b "build/macos-arm64/bin/$program")
  [[ "$kind" == "Mach-O 64-bit arm64 executable"* ]] || fail "$program is not an arm64 Mach-O executable: $kind"
done
nm=$(command -v llvm-nm || command -v llvm-nm-14) || fail "no llvm-nm"
"$nm" -g --defined-only build/macos-arm64/bin/qm_resource_monitor | grep -q " T _qm_process_identities$" ||
  fail "qm_resource_monitor does not export qm_process_identities"
echo "check-macos: qm_resource_monitor and vellane-tunnel build for aarch64-macos; qm_process_identities is exported"
