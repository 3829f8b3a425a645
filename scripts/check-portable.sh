#!/usr/bin/env bash
# The self-contained Linux builds as they are built: builds every linux
# target of targets.txt, checks what each program asks of the system it lands on (the
# C library alone, glibc 2.28 at most, no C++ runtime) and its build
# identity, and relinks the programs with LGPL libraries from the relink
# kit, byte for byte. The end-to-end suite runs the x86-64 programs
# (scripts/test.sh); scripts/check-release.sh runs the released ones on
# minimal Debian systems, the arm64 ones under emulation and the x86-64
# speech program on a CPU without AVX.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$repo"

mapfile -t linux_targets < <(targets_of linux)
scripts/bootstrap.sh
scripts/bootstrap-portable.sh "${linux_targets[@]}"
for target in "${linux_targets[@]}"; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target"
done

# check_program TARGET PROGRAM: what the loader and the C library will be
# asked for.
check_program() {
  local target=$1 program=build/$1/bin/$2 machine interpreter library newest
  case "$target" in
    linux-x64) machine="X86-64" interpreter=/lib64/ld-linux-x86-64.so.2 ;;
    linux-arm64) machine="AArch64" interpreter=/lib/ld-linux-aarch64.so.1 ;;
    *) fail "no ELF machine and loader known for $target" ;;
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

for target in "${linux_targets[@]}"; do
  for program in "${programs[@]}"; do check_program "$target" "$program"; done
  # The relink kit links the programs with LGPL libraries again, byte for
  # byte as built.
  kit=$(mktemp -d)
  scripts/relink-kit.sh "$target" "$kit/kit" >/dev/null
  for program in "${programs[@]}"; do
    [ -n "$(lgpl_archives "$program")" ] || continue
    ZIG="$zig" sh "$kit/kit/$program/link.sh"
    cmp -s "$kit/kit/$program/$program" "build/$target/bin/$program" || fail "the relink kit's $program differs from the build's"
  done
  rm -rf "$kit"
  for licence in LGPL-2.1-or-later LGPL-2.0-or-later Apache-2.0 MIT; do
    grep -q ": $licence " "build/$target/THIRD-PARTY-NOTICES" || fail "the third-party notices of $target name no $licence"
  done
  echo "check-portable: $target's relink kit links the tunnel and the speech program again, identical"
done
echo "check-portable: ${linux_targets[*]} need nothing beyond glibc 2.28 and relink from their kits"
