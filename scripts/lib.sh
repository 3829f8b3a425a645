# What the scripts share, sourced first thing (after set -euo pipefail):
#   repo, cache          the checkout and the download and build cache
#   fail MESSAGE...      says what went wrong, in the script's name, and exits 1
#   llvm_tool NAME       the path of an LLVM tool (Debian names some NAME-14)
#   version              the release's version
#   all_targets          every target, in the list's order
#   targets_of OS        the targets of one system (linux, darwin), a line each
#   programs             every program
#   target_field TARGET N    the Nth field of the target's line (2: Zig's target,
#                        3: GOOS/GOARCH, 4: OpenSSL's platform, 5: GNU host triple)
#   program_libraries PROGRAM    the Debian source packages it links
#   library_field PACKAGE N      2: SPDX licence, 3: static archive
#   lgpl_archives PROGRAM        the static archives of the LGPL libraries it links
#   model_archives       the names of the speech models' archives
#   macho_arch TARGET    a darwin target's CPU as Mach-O names it (arm64, x86_64)
#   zig_version, zig     the pinned Zig and where the bootstraps install it
# all read from targets.txt and scripts/zig-requirements.txt.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="$HOME/.cache/vellane"
list="$repo/targets.txt"

fail() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}

llvm_tool() {
  command -v "$1" || command -v "$1-14" || fail "no $1 (Debian's llvm package)"
}

version=$(awk '$1 == "version" {print $2}' "$list")
mapfile -t all_targets < <(awk '$1 == "target" {print $2}' "$list")
mapfile -t programs < <(awk '$1 == "program" {print $2}' "$list")
mapfile -t model_archives < <(awk '$1 == "models" {print $2}' "$list")

targets_of() {
  printf '%s\n' "${all_targets[@]}" | grep "^$1-"
}

target_field() {
  awk -v t="$1" -v n="$2" '$1 == "target" && $2 == t {print $(n + 1); found = 1} END {exit !found}' "$list" ||
    fail "no target $1 in targets.txt (${all_targets[*]})"
}

program_libraries() {
  awk -v p="$1" '$1 == "program" && $2 == p {for (i = 3; i <= NF; i++) print $i}' "$list"
}

library_field() {
  awk -v l="$1" -v n="$2" '$1 == "library" && $2 == l {print $(n + 1)}' "$list"
}

macho_arch() {
  local arch
  arch=$(target_field "$1" 2)
  arch=${arch%%-*}
  [ "$arch" != aarch64 ] || arch=arm64
  echo "$arch"
}

# The LGPL libraries a program links, as their static archives.
lgpl_archives() {
  local library
  for library in $(program_libraries "$1"); do
    [[ "$(library_field "$library" 2)" == LGPL-* ]] && library_field "$library" 3
  done
  return 0
}

zig_version=$(sed -n 's/^ziglang==\([^ ]*\) .*/\1/p' "$repo/scripts/zig-requirements.txt")
zig="$cache/ziglang-$zig_version/ziglang/zig"
