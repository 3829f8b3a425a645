#!/usr/bin/env bash
# The cross-compile check for macOS on 64-bit Arm, the product's own
# platform: builds the three programs (the tunnel with its tailnet node, the
# speech program on whisper.cpp) for aarch64-macos with Zig, warnings as
# errors (the build holds the compile-time checks of the kernel records'
# layout against the SDK's structs), then checks what a Mac's loader would
# look at: arm64 Mach-O executables, the minimum macOS in the load commands,
# no library beyond libSystem (and, for the tunnel, the two frameworks the
# node uses; for the speech program, AudioToolbox's decoder), nothing
# undefined, the speech program's threads sleeping on Darwin's
# wait-on-address calls and asking for the user-initiated class of service,
# its platform decoder reading through the descriptor it checked (never the
# path again), a code signature that matches every page,
# the monitor's export, the build identity.
# The recorded kinfo_proc bytes the unit tests read are made again from
# their source and compared.
# A build check, not a test: nothing built here runs.
#
#   scripts/check-macos.sh            builds, then checks build/darwin-arm64/bin
#   scripts/check-macos.sh BIN_DIR    checks the programs of BIN_DIR (a release's)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-}

if [ -z "$bin" ]; then
  scripts/bootstrap.sh
  scripts/bootstrap-portable.sh darwin-arm64
  cmake --preset darwin-arm64 >/dev/null
  cmake --build --preset darwin-arm64
  bin=build/darwin-arm64/bin
fi

fail() {
  echo "check-macos: $*" >&2
  exit 1
}
tool() {
  command -v "$1" || command -v "$1-14" || fail "no $1"
}
objdump=$(tool llvm-objdump)
nm=$(tool llvm-nm)
minimum=11.0

for program in qm_resource_monitor vellane-tunnel vellane-apple-speech; do
  kind=$(file -b "$bin/$program")
  [[ "$kind" == "Mach-O 64-bit arm64 executable"* ]] || fail "$program is not an arm64 Mach-O executable: $kind"
  [[ "$kind" == *NOUNDEFS* ]] || fail "$program has undefined symbols: $kind"
  minos=$("$objdump" --macho --private-headers "$bin/$program" |
    awk '$1 == "cmd" && $2 == "LC_BUILD_VERSION" {found = 1} found && $1 == "minos" {print $2; exit}')
  [ "$minos" = "$minimum" ] || fail "$program needs macOS ${minos:-?}, not $minimum"
  while read -r library; do
    case "$program:$library" in
      *:/usr/lib/libSystem.B.dylib | \
        vellane-tunnel:/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation | \
        vellane-tunnel:/System/Library/Frameworks/Security.framework/Versions/A/Security | \
        vellane-apple-speech:/System/Library/Frameworks/AudioToolbox.framework/Versions/A/AudioToolbox) ;;
      *) fail "$program loads $library" ;;
    esac
  done < <("$objdump" --macho --dylibs-used "$bin/$program" | tail -n +2 | awk '{print $1}')
  python3 scripts/build_info.py "$bin/$program" | grep -q '"target": "darwin-arm64"' || fail "$program carries no build identity"
  # macOS on Apple silicon runs no arm64 program whose pages do not match
  # its (ad hoc) signature.
  python3 scripts/macho_signature.py "$bin/$program" >/dev/null || fail "$program's code signature does not hold"
done
# What the loader can look up, stripped or not (grep reads all of the
# output: with -q it would stop early, and the broken pipe would fail the line).
"$objdump" --macho --exports-trie "$bin/qm_resource_monitor" | grep -c " _qm_process_identities$" >/dev/null ||
  fail "qm_resource_monitor does not export qm_process_identities"
"$objdump" --macho --exports-trie "$bin/vellane-tunnel" | grep -c " _vt_node_start$" >/dev/null ||
  fail "vellane-tunnel holds no tailnet node"
imports=$("$nm" -u "$bin/vellane-apple-speech")
for symbol in ___ulock_wait ___ulock_wake _AudioFileOpenWithCallbacks _ExtAudioFileWrapAudioFileID _pthread_set_qos_class_self_np; do
  grep -qx " *$symbol" <<<"$imports" || fail "vellane-apple-speech does not call $symbol"
done
[ -z "${1:-}" ] || {
  echo "check-macos: the programs of $bin are arm64 Mach-O for macOS $minimum, load only libSystem" \
    "(the tunnel also CoreFoundation and Security, the speech program AudioToolbox)," \
    "and their signatures hold"
  exit 0
}

records=monitor/sampling/macos/testdata/kinfo_proc_records
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake/zig/darwin-arm64/cc -c -o "$scratch/records.o" "$records.c"
python3 scripts/macho_section.py "$scratch/records.o" __TEXT __const >"$scratch/records.hex"
cmp -s "$scratch/records.hex" "$records.hex" || fail "$records.hex is not what the SDK's struct lays out"

echo "check-macos: the monitor, the tunnel (tailnet node included) and the speech program build for aarch64-macos $minimum;" \
  "they load only libSystem (the tunnel also CoreFoundation and Security, the speech program AudioToolbox);" \
  "the speech program's barrier sleeps on wait-on-address, reads other formats through the platform's decoder on the" \
  "checked descriptor and asks for the user-initiated class; kinfo_proc records match the SDK"
