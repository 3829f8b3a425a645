#!/usr/bin/env bash
# The release: what a host application's developers take, made from the
# self-contained builds of every target.
#
#   scripts/release.sh [--target TARGET] [OUT]        (default dist/)
#
# OUT must be empty, missing or an earlier release (only SHA256SUMS and
# vellane-* files): it is emptied first. --target makes one target's files
# (and the models and the client), not all three.
#
# For each target (linux-x64, linux-arm64, darwin-arm64):
#   vellane-sidecars-<version>-<target>.tar.xz          bin/ (stripped), LICENSE, THIRD-PARTY-NOTICES,
#                                                       build-info.json, sbom.cdx.json
#   vellane-sidecars-<version>-<target>-debug.tar.xz    the programs' debug symbols
#   vellane-sidecars-<version>-<target>-relink.tar.xz   the relink kit the LGPL libraries ask for
#   vellane-sidecars-<target>-<version>.tgz             the npm package @vellane/sidecars-<target>
# and once:
#   vellane-speech-models-<archive>-<version>.tar       share/vellane-speech/models/ (English: tiny.en;
#                                                       multilingual: base; each with the voice activity
#                                                       model and SHA256SUMS-<archive>), and its licences
#                                                       and SBOM in share/doc/vellane-speech-models-<archive>/
#   vellane-client-<version>.tgz                        the npm package @vellane/client
#   SHA256SUMS                                          over everything above
#
# The same commit gives the same bytes: every time stamp is
# SOURCE_DATE_EPOCH (the commit's time unless set), owners and order are
# fixed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
targets=(linux-x64 linux-arm64 darwin-arm64)
programs=(qm_resource_monitor vellane-tunnel vellane-apple-speech)

fail() {
  echo "release: $*" >&2
  exit 1
}

out=
while (($#)); do
  case "$1" in
    --target)
      [[ " ${targets[*]} " == *" ${2:-} "* ]] || fail "--target takes one of: ${targets[*]}"
      targets=("$2")
      shift 2
      ;;
    -*) fail "unknown option $1 (--target TARGET)" ;;
    *) [ -z "$out" ] || fail "one OUT folder only"; out=$1; shift ;;
  esac
done
out=$(realpath -m "${out:-$repo/dist}")
# Only what a release leaves is ever removed.
if [ -d "$out" ]; then
  for entry in "$out"/* "$out"/.[!.]*; do
    [ -e "$entry" ] || continue
    case "$(basename "$entry")" in
      SHA256SUMS | vellane-*) ;;
      *) fail "$out holds $(basename "$entry"), which no release made: give an empty or new folder" ;;
    esac
  done
elif [ -e "$out" ]; then
  fail "$out is not a folder"
fi
cd "$repo"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
version=$(sed -n 's/^project(vellane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tool() {
  command -v "$1" || command -v "$1-14" || fail "no $1"
}
objcopy=$(tool llvm-objcopy)
strip=$(tool llvm-strip)
dsymutil=$(tool dsymutil)

[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "release: the checkout has uncommitted changes; build-info.json says so" >&2

scripts/bootstrap.sh
scripts/bootstrap-portable.sh "${targets[@]}"
for target in "${targets[@]}"; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target"
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# Stopped, the run still removes its stage (the EXIT trap runs on exit).
trap 'exit 130' INT
trap 'exit 143' TERM
rm -rf "$out"
mkdir -p "$out"

# pack ARCHIVE FOLDER NAME...: the NAMEs under FOLDER, in name order, with
# fixed times and owners; compressed by xz (its threaded form gives the same
# bytes whatever the number of threads) unless ARCHIVE ends in .tar.
pack() {
  local archive=$1 folder=$2
  shift 2
  local tar=(tar --sort=name --format=posix --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner
    --mode=u+rw,go-w,go+rX --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime -C "$folder" -cf -)
  case "$archive" in
    *.tar) "${tar[@]}" "$@" >"$archive" ;;
    *) "${tar[@]}" "$@" | xz -T0 -6 >"$archive" ;;
  esac
}

for target in "${targets[@]}"; do
  name=vellane-sidecars-$version-$target
  mkdir -p "$stage/$name/bin" "$stage/$name-debug/bin"
  for program in "${programs[@]}"; do
    built=build/$target/bin/$program
    if [[ "$target" == darwin-* ]]; then
      # The debug information stays in the object files on macOS; dsymutil
      # gathers it. Stripping signs the program again (ad hoc).
      "$dsymutil" -o "$stage/$name-debug/bin/$program.dSYM" "$built"
      "$strip" -o "$stage/$name/bin/$program" "$built"
    else
      "$objcopy" --only-keep-debug "$built" "$stage/$name-debug/bin/$program.debug"
      "$objcopy" --strip-all --add-gnu-debuglink="$stage/$name-debug/bin/$program.debug" "$built" "$stage/$name/bin/$program"
    fi
  done
  cp LICENSE "build/$target/THIRD-PARTY-NOTICES" "build/$target/bin/build-info.json" "$stage/$name/"
  python3 scripts/third_party.py sbom "$target" "$stage/$name/sbom.cdx.json"
  pack "$out/$name.tar.xz" "$stage" "$name"
  pack "$out/$name-debug.tar.xz" "$stage" "$name-debug"
  scripts/relink-kit.sh "$target" "$stage/$name-relink" >/dev/null
  cp LICENSE "build/$target/THIRD-PARTY-NOTICES" "$stage/$name-relink/"
  pack "$out/$name-relink.tar.xz" "$stage" "$name-relink"

  # The npm package of the target: the programs, found by @vellane/client.
  case "$target" in
    linux-x64) os=linux cpu=x64 libc=',\n  "libc": ["glibc"]' ;;
    linux-arm64) os=linux cpu=arm64 libc=',\n  "libc": ["glibc"]' ;;
    darwin-arm64) os=darwin cpu=arm64 libc='' ;;
  esac
  package=$stage/npm/sidecars-$target
  mkdir -p "$package"
  cp -r "$stage/$name/." "$package/"
  printf '{\n  "name": "@vellane/sidecars-%s",\n  "version": "%s",\n  "description": "qm_resource_monitor, vellane-tunnel and vellane-apple-speech for %s, found by @vellane/client",\n  "license": "SEE LICENSE IN LICENSE",\n  "os": ["%s"],\n  "cpu": ["%s"]%b,\n  "files": ["bin", "LICENSE", "THIRD-PARTY-NOTICES", "build-info.json", "sbom.cdx.json"]\n}\n' \
    "$target" "$version" "$target" "$os" "$cpu" "$libc" >"$package/package.json"
  printf '# @vellane/sidecars-%s\n\nThe three programs of the vellane sidecars for %s, installed by npm as an\noptional dependency of `@vellane/client`, which finds them here. The speech\nmodels are not in it: see `vellane-speech-models-english-%s.tar` (English)\nand `vellane-speech-models-multilingual-%s.tar` (the other languages).\n' \
    "$target" "$target" "$version" "$version" >"$package/README.md"
  (cd "$package" && npm pack --quiet --pack-destination "$out" >/dev/null)
done

# The speech models, an archive per group of languages, laid out so that
# unpacking them into a target's folder puts them where its speech program
# looks (share/vellane-speech/models).
mapfile -t archives < <(cd scripts && python3 -c 'import third_party; print("\n".join(third_party.MODEL_ARCHIVES))')
for archive in "${archives[@]}"; do
  python3 scripts/third_party.py models "$archive" "$stage/models-$archive"
  pack "$out/vellane-speech-models-$archive-$version.tar" "$stage/models-$archive" share
done

# The client, with the targets' packages as optional dependencies: npm
# installs the one that fits the machine.
client=$stage/npm/client
mkdir -p "$client"
npm run --silent build --workspace clients/node
cp -r clients/node/dist "$client/"
rm -rf "$client/dist/test"
cp clients/node/README.md LICENSE "$client/"
node -e '
  const [source, target, version, ...targets] = process.argv.slice(1);
  const manifest = JSON.parse(require("fs").readFileSync(source, "utf8"));
  delete manifest.private;
  delete manifest.devDependencies;
  delete manifest.scripts;
  manifest.version = version;
  manifest.license = "SEE LICENSE IN LICENSE";
  manifest.files = ["dist/src", "README.md", "LICENSE"];
  manifest.optionalDependencies = Object.fromEntries(targets.map((t) => [`@vellane/sidecars-${t}`, version]));
  require("fs").writeFileSync(target, JSON.stringify(manifest, null, 2) + "\n");
' clients/node/package.json "$client/package.json" "$version" "${targets[@]}"
(cd "$client" && npm pack --quiet --pack-destination "$out" >/dev/null)

(cd "$out" && sha256sum -- * >SHA256SUMS)
echo "release: $out"
ls -l "$out"
