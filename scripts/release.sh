#!/usr/bin/env bash
# The release: what a host application's developers take, made from the
# self-contained builds of every target.
#
#   scripts/release.sh [--target TARGET] [OUT]        (default dist/)
#
# OUT must be empty, missing or an earlier release (only SHA256SUMS and
# vellane-* files): it is emptied first. --target makes one target's files
# (and the models and the client), not every target's.
#
# For each target of targets.txt:
#   vellane-sidecars-<version>-<target>.tar.xz          bin/ (stripped), LICENSE, THIRD-PARTY-NOTICES,
#                                                       build-info.json, sbom.cdx.json
#   vellane-sidecars-<version>-<target>-debug.tar.xz    the programs' debug symbols
#   vellane-sidecars-<version>-<target>-relink.tar.xz   the relink kit the LGPL libraries ask for
#   vellane-sidecars-<target>-<version>.tgz             the npm package @vellane/sidecars-<target>
# and once:
#   vellane-sidecars-darwin-universal-<version>.tgz     @vellane/sidecars-darwin-universal: each darwin
#                                                       program for both Mac CPUs in one file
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
source "$(dirname "$0")/lib.sh"
targets=("${all_targets[@]}")

out=
while (($#)); do
  case "$1" in
    --target)
      [[ " ${all_targets[*]} " == *" ${2:-} "* ]] || fail "--target takes one of: ${all_targets[*]}"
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
objcopy=$(llvm_tool llvm-objcopy)
strip=$(llvm_tool llvm-strip)
dsymutil=$(llvm_tool dsymutil)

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

# sidecar_package FOLDER SUFFIX DESCRIPTION README OS CPUS FILES [LIBC]: the
# npm package @vellane/sidecars-SUFFIX made of FOLDER (CPUS and FILES are
# space-separated), into OUT.
sidecar_package() {
  local folder=$1 suffix=$2
  printf '%s\n' "$4" >"$folder/README.md"
  node -e '
    const [suffix, version, description, os, cpus, files, libc] = process.argv.slice(1);
    const manifest = { name: `@vellane/sidecars-${suffix}`, version, description, license: "SEE LICENSE IN LICENSE",
      os: [os], cpu: cpus.split(" "), ...(libc ? { libc: [libc] } : {}), files: files.split(" ") };
    process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");
  ' "$suffix" "$version" "$3" "$5" "$6" "$7" "${8:-}" >"$folder/package.json"
  (cd "$folder" && npm pack --quiet --pack-destination "$out" >/dev/null)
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
  # A target is named as Node names its platform and CPU.
  os=${target%%-*} libc=
  [ "$os" != linux ] || libc=glibc
  package=$stage/npm/sidecars-$target
  mkdir -p "$package"
  cp -r "$stage/$name/." "$package/"
  sidecar_package "$package" "$target" \
    "qm_resource_monitor, vellane-tunnel and vellane-apple-speech for $target, found by @vellane/client" \
    "# @vellane/sidecars-$target

The three programs of the vellane sidecars for $target, installed by npm as an
optional dependency of \`@vellane/client\`, which finds them here. The speech
models are not in it: see \`vellane-speech-models-english-$version.tar\` (English)
and \`vellane-speech-models-multilingual-$version.tar\` (the other languages)." \
    "$os" "${target#*-}" "bin LICENSE THIRD-PARTY-NOTICES build-info.json sbom.cdx.json" "$libc"
done

# A universal Mac app (one app for Apple silicon and Intel) is built twice
# and merged, and both builds must hold the same files: the npm package
# @vellane/sidecars-darwin-universal holds each program once for both CPUs
# (llvm-lipo), with each target's notices, SBOM and build identity, and the
# client takes it where no package of the Mac's own CPU is installed.
if [[ " ${targets[*]} " == *" darwin-arm64 "* && " ${targets[*]} " == *" darwin-x64 "* ]]; then
  lipo=$(llvm_tool llvm-lipo)
  package=$stage/npm/sidecars-darwin-universal
  mkdir -p "$package/bin"
  for program in "${programs[@]}"; do
    "$lipo" -create -output "$package/bin/$program" "$stage/vellane-sidecars-$version-darwin-arm64/bin/$program" \
      "$stage/vellane-sidecars-$version-darwin-x64/bin/$program"
    chmod 755 "$package/bin/$program"
  done
  cp LICENSE "$package/"
  for target in darwin-arm64 darwin-x64; do
    mkdir "$package/$target"
    cp "$stage/vellane-sidecars-$version-$target/"{THIRD-PARTY-NOTICES,build-info.json,sbom.cdx.json} "$package/$target/"
  done
  sidecar_package "$package" darwin-universal \
    "qm_resource_monitor, vellane-tunnel and vellane-apple-speech for macOS on Apple silicon and Intel in one file each, found by @vellane/client" \
    "# @vellane/sidecars-darwin-universal

The three programs of the vellane sidecars for macOS, each one file for Apple
silicon and Intel Macs, for universal apps: add it to the app with
\`npm install @vellane/sidecars-darwin-universal@$version\`; \`@vellane/client\` takes it
where the package of the Mac's own CPU is not installed. The notices, SBOM and
build identity of each half are in darwin-arm64/ and darwin-x64/." \
    darwin "arm64 x64" "bin LICENSE darwin-arm64 darwin-x64"
fi

# The speech models, an archive per group of languages, laid out so that
# unpacking them into a target's folder puts them where its speech program
# looks (share/vellane-speech/models).
for archive in "${model_archives[@]}"; do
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
