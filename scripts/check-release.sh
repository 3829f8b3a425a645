#!/usr/bin/env bash
# Proves a release where it will run (scripts/release.sh makes it):
#   - every archive's checksum, and in each target's archive the programs,
#     LICENSE, THIRD-PARTY-NOTICES, the SBOM and build-info.json, consistent
#     with each other, with the programs' own build identity, with the
#     debug symbols and with the npm package of the target;
#   - the linux-x64 archive on minimal Debian 11 and Debian 12 systems
#     (debootstrap's minbase, nothing else installed) with the models
#     archive: the monitor, the speech program and the tunnel (tests/smoke.py),
#     and its speech program on an emulated CPU without AVX;
#   - the linux-arm64 archive under qemu-user with Debian 11's arm64 C library;
#   - the darwin archives by the macOS check;
#   - the npm packages installed into an empty project, driving the three
#     programs through the client.
#
#   scripts/check-release.sh [DIST]    (default: scripts/release.sh dist/ first)
#
# The Debian systems are made once and kept, by a hash of how they are made,
# in ~/.cache/vellane/debian-systems/; each run unpacks a fresh copy.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$repo"
if [ -n "${1:-}" ]; then
  dist=$(realpath "$1")
else
  scripts/release.sh "$repo/dist"
  dist=$repo/dist
fi
systems="$cache/debian-systems"

scratch=$(mktemp -d)
mounts=()
odd_name=
cleanup() {
  local mount
  for mount in "${mounts[@]}"; do umount -l "$mount" 2>/dev/null || true; done
  [ -z "$odd_name" ] || kill "$odd_name" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- The release script leaves what is not its own alone ---------------------

mkdir "$scratch/not-a-release"
touch "$scratch/not-a-release/notes.txt"
! scripts/release.sh "$scratch/not-a-release" 2>/dev/null || fail "release.sh took a folder that holds other files"
[ -f "$scratch/not-a-release/notes.txt" ] || fail "release.sh removed a file it did not make"
# A run stopped while it packs removes its stage (its temporary folder).
mkdir "$scratch/stopped-tmp"
TMPDIR="$scratch/stopped-tmp" scripts/release.sh --target linux-x64 "$scratch/stopped" >/dev/null 2>&1 &
stopped=$!
stage() { compgen -G "$scratch/stopped-tmp/tmp.*" || true; }  # mktemp -d's name
for _ in $(seq 600); do
  [ -z "$(stage)" ] || break
  sleep 0.5
done
[ -n "$(stage)" ] || fail "release.sh made no stage to stop it in"
kill -TERM "$stopped"
status=0
wait "$stopped" || status=$?
[ "$status" = 143 ] || fail "release.sh stopped by TERM ended with $status"
[ -z "$(stage)" ] || fail "release.sh stopped by TERM left its stage: $(stage)"
echo "check-release: release.sh refuses a folder of other files, and one stopped removes its stage"

# --- What the archives hold -------------------------------------------------

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
for target in "${all_targets[@]}"; do
  name=vellane-sidecars-$version-$target
  tar -xJf "$dist/$name.tar.xz" -C "$scratch"
  tar -xJf "$dist/$name-debug.tar.xz" -C "$scratch"
  tar -xJf "$dist/$name-relink.tar.xz" -C "$scratch"
  mkdir "$scratch/npm-$target"
  tar -xzf "$dist/vellane-sidecars-$target-$version.tgz" -C "$scratch/npm-$target"
  python3 scripts/check_release_files.py target "$scratch" "$name" "$target" "$version" || fail "$name is not consistent"
  # No path of this checkout or of the bootstrap's work folders in anything
  # built: the compiles map them to fixed names, and Zig's own runtime was
  # first built from the root folder (bootstrap-portable.sh).
  built=$(grep -rlF -e "$repo/" -e "/.portable-" "$scratch/$name" "$scratch/$name-debug" "$scratch/$name-relink" || true)
  [ -z "$built" ] || fail "$name holds paths of the machine that built it: $built"
done
# The universal Mac package: each program the darwin archives' two, joined.
lipo=$(llvm_tool llvm-lipo)
mkdir "$scratch/npm-darwin-universal"
tar -xzf "$dist/vellane-sidecars-darwin-universal-$version.tgz" -C "$scratch/npm-darwin-universal"
for program in "${programs[@]}"; do
  for target in darwin-arm64 darwin-x64; do
    arch=$(macho_arch "$target")
    "$lipo" -thin "$arch" -output "$scratch/thin" "$scratch/npm-darwin-universal/package/bin/$program"
    cmp -s "$scratch/thin" "$scratch/vellane-sidecars-$version-$target/bin/$program" ||
      fail "the universal $program's $arch half is not $target's"
  done
  [ -x "$scratch/npm-darwin-universal/package/bin/$program" ] || fail "the universal $program is not executable"
done
echo "check-release: @vellane/sidecars-darwin-universal joins darwin-arm64's and darwin-x64's programs"

for archive in "${model_archives[@]}"; do
  mkdir "$scratch/models-$archive"
  tar -xf "$dist/vellane-speech-models-$archive-$version.tar" -C "$scratch/models-$archive"
  python3 scripts/check_release_files.py models "$scratch/models-$archive" "$archive" || fail "the $archive models archive is not consistent"
done

# --- The same bytes from another clone ---------------------------------------

# linux-x64's files made again from this commit in a clone at another path.
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "check-release: the checkout has uncommitted changes, so another clone cannot make the same files:" \
    "the comparison is left out" >&2
else
  clone=$scratch/elsewhere/vellane
  git clone -q --no-local "$repo" "$clone"
  git -C "$clone" checkout -q "$(git rev-parse HEAD)"
  "$clone/scripts/release.sh" --target linux-x64 "$scratch/elsewhere/dist" >"$scratch/elsewhere.log" 2>&1 ||
    { tail -n 30 "$scratch/elsewhere.log" >&2; fail "the release of linux-x64 in another clone failed"; }
  for file in "vellane-sidecars-$version-linux-x64.tar.xz" "vellane-sidecars-$version-linux-x64-debug.tar.xz" \
    "vellane-sidecars-$version-linux-x64-relink.tar.xz" "vellane-sidecars-linux-x64-$version.tgz" \
    "${model_archives[@]/#/vellane-speech-models-}"; do
    [[ "$file" != vellane-speech-models-* ]] || file+="-$version.tar"
    cmp -s "$dist/$file" "$scratch/elsewhere/dist/$file" || fail "$file differs when made in another clone"
  done
  rm -rf "$scratch/elsewhere"
  echo "check-release: linux-x64's files are the same bytes when made in another clone"
fi

# --- Minimal Debian systems -------------------------------------------------

mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null ||
  sed -n 's/^deb \([^ ]*\) .*/\1/p' /etc/apt/sources.list | head -n 1)
[ -n "$mirror" ] || fail "no Debian mirror in the machine's apt sources"

# debian_system SUITE ARCH [--foreign]: a tar of a minimal Debian system,
# made with debootstrap once.
debian_system() {
  local suite=$1 arch=$2 foreign=${3:-} key made
  key=$(printf '%s\n' "$suite" "$arch" "$foreign" minbase "$mirror" "$(dpkg-query -W -f='${Version}' debootstrap)" |
    sha256sum | cut -c1-16)
  made="$systems/$suite-$arch-$key.tar"
  if [ ! -f "$made" ]; then
    echo "check-release: making a minimal Debian $suite ($arch)" >&2
    mkdir -p "$systems"
    local root="$scratch/debootstrap-$suite-$arch"
    debootstrap --variant=minbase --arch="$arch" $foreign "$suite" "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1 ||
      { tail -n 20 "$scratch/debootstrap.log" >&2; fail "debootstrap of $suite ($arch) failed"; }
    tar --numeric-owner -C "$root" -cf "$made.partial" . && mv "$made.partial" "$made"
    rm -rf "$root"
  fi
  echo "$made"
}

models_dir() {  # every models archive unpacked into a target's folder
  local archive
  for archive in "${model_archives[@]}"; do
    tar -xf "$dist/vellane-speech-models-$archive-$version.tar" -C "$1"
  done
}

# A process whose name is not UTF-8 runs beside the smoke tests, as one may on
# a user's machine (a program names itself as it likes).
python3 -c 'import ctypes, time; ctypes.CDLL(None).prctl(15, b"bad\xff", 0, 0, 0); time.sleep(3600)' &
odd_name=$!

for suite in bullseye bookworm; do
  system=$(debian_system "$suite" amd64)
  root="$scratch/root-$suite"
  mkdir "$root"
  tar --numeric-owner -xf "$system" -C "$root"
  name=vellane-sidecars-$version-linux-x64
  tar -xJf "$dist/$name.tar.xz" -C "$root/opt"
  models_dir "$root/opt/$name"
  # (A failed mount stops the check: a command that fails before && would not.)
  mount -t proc proc "$root/proc" || fail "could not mount /proc in the Debian $suite system"
  mounts=("$root/proc" "${mounts[@]}")
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts" ||
    fail "could not mount /dev/pts in the Debian $suite system"
  mounts=("$root/dev/pts" "${mounts[@]}")
  echo "check-release: Debian $suite (glibc $(chroot "$root" ldd --version | head -n 1 | grep -o '[0-9.]*$')), nothing installed but the archives"
  python3 tests/smoke.py --run "chroot $root" --root "$root" --bin "/opt/$name/bin"
  umount "$root/dev/pts" "$root/proc"
  mounts=("${mounts[@]:2}")
done

# With the English models alone, another language names the archive to add.
english=$scratch/models-english/share/vellane-speech/models
wanted=$(env VELLANE_SPEECH_ASSETS="$scratch/english-store" VELLANE_SPEECH_MODEL_SOURCE="$english" \
  "$scratch/vellane-sidecars-$version-linux-x64/bin/vellane-apple-speech" prepare fr-FR 2>&1 >/dev/null |
  grep -o 'vellane-speech-models-[a-z]*-[0-9.]*tar') || true
[ -n "$wanted" ] && [ -f "$dist/$wanted" ] && [ "$wanted" != "vellane-speech-models-english-$version.tar" ] ||
  fail "with the English models alone, prepare fr-FR names no other models archive of the release (${wanted:-none})"

# The x86-64 speech program on a CPU without AVX (it takes its x86-64-v2 path).
x64=$scratch/vellane-sidecars-$version-linux-x64
models_dir "$x64"
python3 tests/smoke.py --run "qemu-x86_64-static -cpu Nehalem" --bin "$x64/bin" --only speech

# The arm64 programs with Debian 11's arm64 C library (its libraries only:
# the shells the tunnel starts are this machine's).
arm64_system=$(debian_system bullseye arm64 --foreign)
full="$scratch/arm64-full"
sysroot="$scratch/arm64-libc"
mkdir -p "$full" "$sysroot/usr"
tar --numeric-owner -xf "$arm64_system" -C "$full"
for part in lib lib64 usr/lib; do
  [ -e "$full/$part" ] || [ -L "$full/$part" ] || continue
  cp -a "$full/$part" "$sysroot/$part"
done
arm64=$scratch/vellane-sidecars-$version-linux-arm64
models_dir "$arm64"
python3 tests/smoke.py --run "qemu-aarch64-static -L $sysroot" --bin "$arm64/bin"

# The macOS programs, as a Mac's loader would see them.
for target in $(targets_of darwin); do
  scripts/check-macos.sh "$target" "$scratch/vellane-sidecars-$version-$target/bin"
done

# --- The npm packages in an empty project ------------------------------------

project=$scratch/project
mkdir "$project"
echo '{"name": "host", "private": true, "type": "module"}' >"$project/package.json"
(cd "$project" && npm install --no-audit --no-fund --loglevel=error "$dist/vellane-client-$version.tgz" \
  "$dist/vellane-sidecars-linux-x64-$version.tgz" >/dev/null)
cp tests/npm_host.mjs "$project/"
(cd "$project" && env -u VELLANE_BIN_DIR VELLANE_SPEECH_MODEL_SOURCE="$x64/share/vellane-speech/models" \
  node npm_host.mjs "$HOME/.cache/vellane/whisper.cpp-1.8.5/samples/jfk.wav")
echo "check-release: $dist holds what it should and runs where it will"
