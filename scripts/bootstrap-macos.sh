#!/usr/bin/env bash
# What the cross-compile check for macOS on 64-bit Arm needs: Zig (PyPI,
# pinned by hash) and the target's libssh, built from Debian's own libssh
# source (with Debian's security patches) against Debian's mbedTLS source,
# both pinned by version and hash. Debian's sources come through a private
# deb-src list derived from the machine's own apt sources, so the system's
# configuration is untouched. Everything lands in ~/.cache/vellane/ and a
# second run does nothing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache="${HOME}/.cache/vellane"
zig_dir="$cache/ziglang-0.17.1"
prefix="$cache/macos-arm64"

# name version | file sha256 ...
sources="
mbedtls 2.28.3-1
mbedtls_2.28.3-1.dsc a8bf91b5ffb40654efb0ebe0c962ac1e87b8eed5e104880982eaa70dd4bb33e3
mbedtls_2.28.3.orig.tar.gz 3b4953aa55a681e084d31892d9904cc5328d6b4958ea57b90ae4b4f94ae69a8d
mbedtls_2.28.3-1.debian.tar.xz 3e03c61f63c7bbcd0bf695b53e6663ab448cc2e15429cd67d0e4f32e699645a9
libssh 0.10.6-0+deb12u2
libssh_0.10.6-0+deb12u2.dsc 4e798a40fd3a97317683b818f28a41a6e9658a66da7375c40fe0d45f0168c755
libssh_0.10.6.orig.tar.xz 1861d498f5b6f1741b6abc73e608478491edcf9c9d4b6630eef6e74596de9dc1
libssh_0.10.6-0+deb12u2.debian.tar.xz 42fab6ba35f5338a63f5c593966f4669c41f6192a1262c5575f719ab33cdc1d5
"
stamp="$prefix/.built-from"
wanted=$(sha256sum <<<"$sources" | cut -d' ' -f1)

fail() {
  echo "bootstrap-macos: $*" >&2
  exit 1
}

if [ ! -x "$zig_dir/ziglang/zig" ]; then
  echo "bootstrap-macos: installing Zig" >&2
  python3 -m pip install --quiet --root-user-action=ignore --disable-pip-version-check --no-deps \
    --require-hashes --target "$zig_dir" -r "$repo/scripts/macos-requirements.txt"
fi
export VELLANE_ZIG="$zig_dir/ziglang/zig"

[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && exit 0

echo "bootstrap-macos: building libssh and mbedTLS for aarch64-macos" >&2
work=$(mktemp -d "$cache/.macos-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A deb-src twin of every deb entry of the machine's apt sources.
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial"
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && sed 's/^Types:.*\bdeb\b.*/Types: deb-src/' "$file" >"$work/apt/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] && sed -n 's/^deb /deb-src /p' "$file" >>"$work/apt/sources.list.d/derived.list"
done
apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" update -qq || fail "apt-get update of the source lists failed"

fetch() {  # fetch NAME VERSION: the pinned source package, proven by hash, unpacked
  (cd "$work" && apt-get "${apt_options[@]}" source -qq "$1=$2" >/dev/null) || fail "apt-get source $1=$2 failed"
  local name hash
  while read -r name hash; do
    [ -n "$hash" ] || continue
    case "$name" in "$1"_*) ;; *) continue ;; esac
    [ "$(sha256sum "$work/$name" | cut -d' ' -f1)" = "$hash" ] || fail "$name does not match its pinned hash"
  done <<<"$sources"
}
fetch mbedtls 2.28.3-1
fetch libssh 0.10.6-0+deb12u2

toolchain="$repo/cmake/zig-aarch64-macos.cmake"
rm -rf "$prefix"
cmake -Wno-dev -S "$work/mbedtls-2.28.3" -B "$work/build-mbedtls" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
  -DVELLANE_MACOS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build-mbedtls" >/dev/null
cmake --install "$work/build-mbedtls" >/dev/null
cmake -Wno-dev -S "$work/libssh-0.10.6" -B "$work/build-libssh" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DWITH_MBEDTLS=ON -DWITH_ZLIB=OFF -DWITH_GSSAPI=OFF -DBUILD_SHARED_LIBS=OFF \
  -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
  -DMBEDTLS_ROOT_DIR="$prefix" -DVELLANE_MACOS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build-libssh" >/dev/null 2>&1 || fail "libssh did not build for aarch64-macos"
cmake --install "$work/build-libssh" >/dev/null
echo "$wanted" >"$stamp"
