#!/usr/bin/env bash
# The relink kit of a self-contained build: the programs link libssh,
# libsndfile, mpg123 and lame (LGPL) statically, so whoever receives them
# gets, with this kit, what they need to link a program again with their
# own build of those libraries: for each such program the object files and
# static libraries of its link (ours and every third-party one) and the
# exact link command, recorded when the build linked it.
#
#   scripts/relink-kit.sh TARGET OUT     (TARGET built first: cmake --build --preset TARGET)
#
# OUT/<program>/link.sh then makes OUT/<program>/<program> with the pinned Zig (scripts/zig-requirements.txt).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
target=$1
out=$2
build="$repo/build/$target"
zig_target=$(target_field "$target" 2)

rm -rf "$out"
mkdir -p "$out"
kits=()
for program in "${programs[@]}"; do
  lgpl=$(lgpl_archives "$program" | tr '\n' ' ')
  lgpl=${lgpl% }
  [ -n "$lgpl" ] || continue
  kits+=("$program")
  record="$build/link-commands/$program.link"
  [ -f "$record" ] || fail "$record is missing: build $target first"
  kit="$out/$program"
  mkdir -p "$kit/inputs"
  mapfile -t command <"$record"
  folder=${command[0]}
  arguments=()
  skip_output=0
  for argument in "${command[@]:2}"; do
    if ((skip_output)); then
      skip_output=0
      continue
    fi
    case "$argument" in
      -o) skip_output=1 ;;
      -F*)
        # macOS framework folder (link stubs without an SDK)
        cp -r "${argument#-F}" "$kit/inputs/frameworks"
        arguments+=("-Finputs/frameworks")
        ;;
      *)
        path=$argument
        [[ "$path" == /* ]] || path="$folder/$path"
        if [[ "$argument" != -* && -f "$path" ]]; then
          name=$(basename "$path")
          # Two inputs of one name (main.cpp.o) keep a prefix of their folder.
          [ -e "$kit/inputs/$name" ] && name="$(basename "$(dirname "$path")")-$name"
          cp "$path" "$kit/inputs/$name"
          arguments+=("inputs/$name")
        else
          arguments+=("$argument")
        fi
        ;;
    esac
  done
  for library in $lgpl; do
    [ -f "$kit/inputs/$library" ] || fail "$program does not link $library"
  done
  {
    echo "#!/bin/sh"
    echo "# Links $program again from the inputs beside this script, as the release"
    echo "# was linked. To use your own build of ${lgpl// / or } (LGPL),"
    echo "# built static for $zig_target, put it in inputs/ under the same name."
    echo "# Needs Zig $zig_version: ZIG=/path/to/zig sh link.sh"
    echo 'set -e'
    echo 'cd "$(dirname "$0")"'
    printf 'exec "${ZIG:-zig}" c++ -target %s' "$zig_target"
    printf ' %q' "${arguments[@]}"
    printf ' -o %s\n' "$program"
  } >"$kit/link.sh"
  chmod +x "$kit/link.sh"
done
{
  echo "Relink kit of the vellane sidecars for $target"
  echo
  for program in "${kits[@]}"; do
    echo "$program links $(lgpl_archives "$program" | tr '\n' ' ')statically: GNU Lesser General Public License."
  done
  cat <<EOF

Each program's folder holds every object file and static library of its link
(ours and each library's, as built for the release) and link.sh, the exact
command. Replace a library's archive in inputs/ with your own build of it
(static, for $zig_target) and run link.sh with Zig $zig_version to get the program
linked with it. The libraries' sources are Debian's source packages named in
build-info.json, with the build recipe in the project's
scripts/bootstrap-portable.sh and our patches in patches/.
EOF
} >"$out/README"
echo "relink-kit: $out"
