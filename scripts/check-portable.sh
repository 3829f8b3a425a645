#!/usr/bin/env bash
# The self-contained Linux builds as they are built: builds linux-x64 and
# linux-arm64, checks what each program asks of the system it lands on (the
# C library alone, glibc 2.28 at most, no C++ runtime) and its build
# identity, and relinks the programs with LGPL libraries from the relink
# kit, byte for byte. The end-to-end suite runs the x86-64 programs
# (scripts/test.sh); scripts/check-release.sh runs the released ones on
# minimal Debian systems, the arm64 ones under emulation and the x86-64
# speech program on a CPU without AVX.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
scripts/bootstrap-portable.sh linux-x64 linux-arm64
for target in linux-x64 linux-arm64; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target"
done

fail() {
  echo "check-portable: $*" >&2
  exit 1
}

# check_program TARGET PROGRAM: what the loader and the C library will be
# asked for.
check_program() {
  local target=$1 program=build/$1/bin/$2 machine interpreter library newest
  case "$target" in
    linux-x64) machine="X86-64" interpreter=/lib64/ld-linux-x86-64.so.2 ;;
    linux-arm64) machine="AArch64" interpreter=/lib/ld-linux-aarch64.so.1 ;;
  esac
  readelf -h "$program" | grep -q "Machine: *.*$machine" || fail "$program is not built for $machine"
  readelf -l "$program" | grep -q "interpreter: $interpreter" || fail "$program does not ask for $interpreter"
  for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case "$library" in
      libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | libutil.so.1 | librt.so.1 | ld-linux-*) ;;
      *) fail "$program needs $library, which is not part of the C library" ;;
    esac
  done
  ! readelf -V -W "$program" | grep -q -E 'Name: (GLIBCXX|CXXABI)_' || fail "$program needs the GNU C++ runtime"
  newest=$(readelf -V -W "$program" | grep -o -E 'Name: GLIBC_[0-9.]+' | cut -d_ -f2 | sort -V | tail -n 1)
  [ "$(printf '%s\n2.28\n' "$newest" | sort -V | tail -n 1)" = 2.28 ] || fail "$program needs glibc $newest"
  python3 scripts/build_info.py "$program" | grep -q "\"target\": \"$target\"" || fail "$program carries no build identity"
  echo "check-portable: $target $2: glibc $newest at most, $(readelf -d "$program" | grep -c NEEDED) C libraries"
}

for target in linux-x64 linux-arm64; do
  for program in qm_resource_monitor vellane-tunnel vellane-apple-speech; do check_program "$target" "$program"; done
  # The relink kit links the programs with LGPL libraries again, byte for
  # byte as built.
  kit=$(mktemp -d)
  scripts/relink-kit.sh "$target" "$kit/kit" >/dev/null
  for program in vellane-tunnel vellane-apple-speech; do
    ZIG="$HOME/.cache/vellane/ziglang-0.17.1/ziglang/zig" sh "$kit/kit/$program/link.sh"
    cmp -s "$kit/kit/$program/$program" "build/$target/bin/$program" || fail "the relink kit's $program differs from the build's"
  done
  rm -rf "$kit"
  for licence in LGPL-2.1-or-later LGPL-2.0-or-later Apache-2.0 MIT; do
    grep -q ": $licence " "build/$target/THIRD-PARTY-NOTICES" || fail "the third-party notices of $target name no $licence"
  done
  echo "check-portable: $target's relink kit links the tunnel and the speech program again, identical"
done
echo "check-portable: linux-x64 and linux-arm64 need nothing beyond glibc 2.28 and relink from their kits"
