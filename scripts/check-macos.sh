#!/usr/bin/env bash
# The cross-compile check for macOS, the product's own platform (64-bit Arm,
# and x86-64 for Intel Macs): builds the three programs (the tunnel with its
# tailnet node, the speech program on whisper.cpp) for every darwin target
# of targets.txt with Zig, warnings as errors (the build holds the
# compile-time checks of the kernel records' layout against the SDK's
# structs), then checks what a Mac's loader would look at: Mach-O
# executables of the target's CPU, the minimum macOS in the load commands,
# no library beyond libSystem (and, for the tunnel, the two frameworks the
# node uses; for the speech program, AudioToolbox's decoder), nothing
# undefined, the speech program's threads sleeping on Darwin's
# wait-on-address calls and asking for the user-initiated class of service,
# its platform decoder reading through the descriptor it checked (never the
# path again), on x86-64 both of ggml's CPU paths, on arm64 a code
# signature that matches every page, the monitor's export, the build
# identity.
# The recorded kinfo_proc bytes the unit tests read are made again from
# their source and compared.
# A build check, not a test: nothing built here runs.
#
#   scripts/check-macos.sh                   builds every darwin target, then checks build/<target>/bin
#   scripts/check-macos.sh TARGET BIN_DIR    checks the programs of BIN_DIR (a release's) as TARGET's
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$repo"
objdump=$(llvm_tool llvm-objdump)
nm=$(llvm_tool llvm-nm)

# check_programs TARGET BIN_DIR
check_programs() {
  local target=$1 bin=$2 arch minimum program kind minos library imports symbol
  minimum=$(target_field "$target" 2)  # x86_64-macos.11.0
  minimum=${minimum##*macos.}
  arch=$(macho_arch "$target")

  for program in "${programs[@]}"; do
    kind=$(file -b "$bin/$program")
    [[ "$kind" == "Mach-O 64-bit $arch executable"* ]] || fail "$program is not an $arch Mach-O executable: $kind"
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
    python3 scripts/build_info.py "$bin/$program" | grep -q "\"target\": \"$target\"" || fail "$program carries no build identity"
    # macOS on Apple silicon runs no arm64 program whose pages do not match
    # its (ad hoc) signature; an Intel Mac runs one without (the linker signs
    # only arm64 programs), until the app signs it.
    if [ "$arch" = arm64 ]; then
      python3 scripts/macho_signature.py "$bin/$program" >/dev/null || fail "$program's code signature does not hold"
    fi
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
  local signed=
  [ "$arch" != arm64 ] || signed=", and their signatures hold"
  echo "check-macos: $target: the programs of $bin are $arch Mach-O for macOS $minimum, load only libSystem" \
    "(the tunnel also CoreFoundation and Security, the speech program AudioToolbox)," \
    "the speech program sleeps on wait-on-address$signed"
}

if (($#)); then
  (($# == 2)) || fail "usage: check-macos.sh [TARGET BIN_DIR]"
  check_programs "$1" "$2"
  exit 0
fi

mapfile -t darwin_targets < <(targets_of darwin)
scripts/bootstrap.sh
scripts/bootstrap-portable.sh "${darwin_targets[@]}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
records=monitor/sampling/macos/testdata/kinfo_proc_records
for target in "${darwin_targets[@]}"; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target"
  check_programs "$target" "build/$target/bin"
  # On x86-64 the speech program holds ggml's CPU backend twice and chooses
  # at start (the symbols are gone once the release strips it).
  if [[ "$target" == *-x64 ]]; then
    for symbol in _vellane_ggml_cpu_reg_baseline _vellane_ggml_cpu_reg_avx2; do
      "$nm" --defined-only "build/$target/bin/vellane-apple-speech" | grep -c " $symbol$" >/dev/null ||
        fail "$target's vellane-apple-speech holds no $symbol"
    done
  fi
  "$cache/portable/$target/bin/cc" -c -o "$scratch/records.o" "$records.c"
  python3 scripts/macho_section.py "$scratch/records.o" __TEXT __const >"$scratch/records.hex"
  cmp -s "$scratch/records.hex" "$records.hex" || fail "$records.hex is not what the SDK's struct lays out for $target"
done

echo "check-macos: the monitor, the tunnel (tailnet node included) and the speech program build for ${darwin_targets[*]};" \
  "they load only libSystem (the tunnel also CoreFoundation and Security, the speech program AudioToolbox);" \
  "the speech program's barrier sleeps on wait-on-address, reads other formats through the platform's decoder on the" \
  "checked descriptor and asks for the user-initiated class; kinfo_proc records match the SDK"
