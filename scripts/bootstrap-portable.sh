#!/usr/bin/env bash
# The third-party libraries of the self-contained builds, for each target
# named (linux-x64, linux-arm64, darwin-arm64; all three when none is):
# the pinned Zig (PyPI), and the Debian source packages of
# scripts/portable-sources.txt, every file proven by its pinned hash, built
# static with Zig for the target into ~/.cache/vellane/portable/<target>/.
# The target "dev" is the development builds' libssh and OpenSSL from the
# same sources, built with the machine's own compiler (Debian 12's libssh is
# older than the one the programs are made for); "dev-asan" is the same built
# with AddressSanitizer and UndefinedBehaviorSanitizer, for the sanitizer
# builds. Debian's sources come through a private deb-src list derived from
# the machine's own apt sources (and the same for the next Debian release,
# whose libssh and OpenSSL are pinned), so the system's configuration is
# untouched.
# A target already built from the same sources and recipe is left as it is:
# a second run does nothing and needs no network.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache="${HOME}/.cache/vellane"
zig_dir="$cache/ziglang-0.17.1"
sources_list="$repo/scripts/portable-sources.txt"
downloads="$cache/debian-sources"
# libssh answers every channel request that asks for an answer, refuses a
# channel with a reason of the caller's, does not cut a password at a NUL and
# wipes it.
libssh_patch="$repo/tunnel/ssh/libssh-whole-requests.patch"

fail() {
  echo "bootstrap-portable: $*" >&2
  exit 1
}

targets=("$@")
((${#targets[@]})) || targets=(linux-x64 linux-arm64 darwin-arm64)
development() { [ "$1" = dev ] || [ "$1" = dev-asan ]; }
for target in "${targets[@]}"; do
  development "$target" || [ -f "$repo/cmake/toolchains/$target.cmake" ] ||
    fail "unknown target $target (linux-x64, linux-arm64, darwin-arm64, dev, dev-asan)"
done

if [ ! -x "$zig_dir/ziglang/zig" ]; then
  echo "bootstrap-portable: installing Zig" >&2
  python3 -m pip install --quiet --root-user-action=ignore --disable-pip-version-check --no-deps \
    --require-hashes --target "$zig_dir" -r "$repo/scripts/zig-requirements.txt"
fi
export VELLANE_ZIG="$zig_dir/ziglang/zig"

# What a target's libraries are made from: the sources, this recipe, the
# toolchain and the compiler.
recipe() {
  if development "$1"; then
    { echo "$1"; cat "$sources_list" "$0" "$libssh_patch"; cc --version; } | sha256sum | cut -d' ' -f1
    return
  fi
  cat "$sources_list" "$0" "$libssh_patch" "$repo/scripts/zig-requirements.txt" "$repo/cmake/toolchains/zig.cmake" \
    "$repo/cmake/toolchains/$1.cmake" "$repo"/cmake/zig/{zig,ar,ranlib} "$repo/cmake/zig/$1/"* | sha256sum | cut -d' ' -f1
}

todo=()
for target in "${targets[@]}"; do
  [ "$(cat "$cache/portable/$target/.built-from" 2>/dev/null)" = "$(recipe "$target")" ] || todo+=("$target")
done
((${#todo[@]})) || exit 0

# package version file sha256, one line per file
pinned=$(grep -v '^#' "$sources_list" | awk 'NF == 4')

verified() {  # verified FILE SHA256
  [ -f "$downloads/$1" ] && [ "$(sha256sum "$downloads/$1" | cut -d' ' -f1)" = "$2" ]
}

fetch_sources() {
  local missing=() package version file hash
  while read -r package version file hash; do
    verified "$file" "$hash" || missing+=("$package=$version")
  done <<<"$pinned"
  ((${#missing[@]})) || return 0
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

  echo "bootstrap-portable: fetching ${missing[*]}" >&2
  local apt
  apt=$(mktemp -d "$cache/.apt-XXXXXX")
  # A deb-src twin of every deb entry of the machine's apt sources.
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/files" "$downloads"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    sed 's/^Types:.*\bdeb\b.*/Types: deb-src/' "$file" >"$apt/sources.list.d/$(basename "$file")"
    sed -e 's/^Types:.*\bdeb\b.*/Types: deb-src/' -e 's/bookworm/trixie/g' "$file" >"$apt/sources.list.d/next-$(basename "$file")"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^deb /deb-src /p' "$file" >>"$apt/sources.list.d/derived.list"
    sed -n 's/^deb /deb-src /p' "$file" | sed 's/bookworm/trixie/g' >>"$apt/sources.list.d/next.list"
  done
  local options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
  apt-get "${options[@]}" update -qq || fail "apt-get update of the source lists failed"
  # Mirrors may lack an upstream signature file (.asc) that a .dsc lists: it
  # is not needed, since every file used is proven by its own pinned hash.
  (cd "$apt/files" && apt-get "${options[@]}" source --download-only -qq "${missing[@]}" >/dev/null 2>&1) || true
  while read -r package version file hash; do
    verified "$file" "$hash" && continue
    [ -f "$apt/files/$file" ] || fail "$file ($package $version) could not be fetched"
    [ "$(sha256sum "$apt/files/$file" | cut -d' ' -f1)" = "$hash" ] || fail "$file does not match its pinned hash"
    mv "$apt/files/$file" "$downloads/$file"
  done <<<"$pinned"
  rm -rf "$apt"
}

fetch_sources

# unpack PACKAGE DEST: the package's source with Debian's patches applied
# (the files were proven above, so dpkg-source need not check them again),
# and ours.
unpack() {
  local dsc
  dsc=$(awk -v p="$1" '$1 == p && $3 ~ /\.dsc$/ {print $3}' <<<"$pinned")
  dpkg-source --no-check -x "$downloads/$dsc" "$2" >/dev/null
  # Without fuzz: a changed upstream source fails here, loudly.
  if [ "$1" = libssh ]; then
    patch -d "$2" -p1 --quiet --fuzz=0 <"$libssh_patch" || fail "$libssh_patch does not apply"
  fi
}

build_target() {
  local target=$1 prefix="$cache/portable/$1"
  local work
  work=$(mktemp -d "$cache/.portable-XXXXXX")
  trap 'rm -rf "$work"' RETURN
  local staging="$work/prefix"
  local cmake_args=(-G Ninja -Wno-dev -DCMAKE_INSTALL_PREFIX="$staging" -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
  # The sanitized development flavour: the flags the sanitizer preset builds with.
  local sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
  if [ "$target" = dev-asan ]; then
    cmake_args+=(-DCMAKE_C_FLAGS="$sanitize")
  elif [ "$target" != dev ]; then
    cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/$target.cmake" -DVELLANE_THIRD_PARTY="$staging")
  fi
  cmake_package() {  # cmake_package NAME SOURCE_SUBDIR ARGS...
    local name=$1 source=$2
    shift 2
    cmake "${cmake_args[@]}" -S "$work/$name/$source" -B "$work/build-$name" "$@" >"$work/$name.log" 2>&1 &&
      cmake --build "$work/build-$name" >>"$work/$name.log" 2>&1 &&
      cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 ||
      { tail -n 30 "$work/$name.log" >&2; fail "$name did not build for $target"; }
  }
  local host
  case "$target" in
    dev | dev-asan) host= ;;
    linux-x64) host=x86_64-linux-gnu ;;
    linux-arm64) host=aarch64-linux-gnu ;;
    darwin-arm64) host=aarch64-apple-darwin ;;
  esac
  autotools_package() {  # autotools_package NAME CONFIGURE_ARGS...
    local name=$1
    shift
    (cd "$work/$name" && ./configure --host="$host" --prefix="$staging" --disable-shared --enable-static "$@" \
      CC="$repo/cmake/zig/$target/cc" CFLAGS="-O2 -fPIC" AR="$repo/cmake/zig/ar" RANLIB="$repo/cmake/zig/ranlib" \
      >"$work/$name.log" 2>&1 && make -j"$(nproc)" install >>"$work/$name.log" 2>&1) ||
      { tail -n 30 "$work/$name.log" >&2; fail "$name did not build for $target"; }
  }
  # Each library's licence texts go with it: its own files and Debian's
  # copyright record.
  local package packages
  packages=$(awk '{print $1}' <<<"$pinned" | uniq)
  development "$target" && packages="openssl libssh"
  for package in $packages; do
    unpack "$package" "$work/$package"
    mkdir -p "$staging/licenses/$package"
    cp "$work/$package/debian/copyright" "$staging/licenses/$package/debian-copyright"
    find "$work/$package" -maxdepth 1 -type f \( -iname 'copying*' -o -iname 'licen[cs]e*' \) \
      -exec cp {} "$staging/licenses/$package/" \;
  done

  # OpenSSL's libcrypto, static, with what libssh and the speech program's
  # hashes use: no engines, no legacy provider, no loadable modules, no
  # socket or network code, no configuration file read at start, none of the
  # TLS, certificate management or time-stamping protocols, and none of the
  # algorithms SSH does not speak (the default provider links in every
  # algorithm it has, used or not).
  openssl_library() {
    local platform=() flags="-O2 -fPIC"
    case "$target" in
      linux-x64) platform=(linux-x86_64) ;;
      linux-arm64) platform=(linux-aarch64) ;;
      darwin-arm64) platform=(darwin64-arm64) ;;
      dev-asan) platform=(enable-asan enable-ubsan) flags="-O1 -g -fPIC" ;;
    esac
    local compiler=(CC=cc)
    development "$target" || compiler=(CC="$repo/cmake/zig/$target/cc" AR="$repo/cmake/zig/ar" RANLIB="$repo/cmake/zig/ranlib")
    (cd "$work/openssl" && ./Configure "${platform[@]}" no-shared no-module no-engine no-legacy no-tests no-docs no-apps \
      no-ui-console no-comp no-dso no-sock no-autoload-config no-http no-ocsp no-cmp no-cms no-ct no-ts no-srp no-psk \
      no-quic no-ssl3 no-dtls no-tls no-aria no-bf no-camellia no-cast no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-seed \
      no-sm2 no-sm3 no-sm4 no-whirlpool no-rmd160 no-siphash no-gost no-scrypt no-ocb no-siv no-ec2m no-dsa \
      no-ml-dsa no-ml-kem no-slh-dsa no-argon2 --prefix="$staging" --libdir=lib --openssldir=/nonexistent "${compiler[@]}" \
      CFLAGS="$flags" >"$work/openssl.log" 2>&1 && make -j"$(nproc)" build_libs >>"$work/openssl.log" 2>&1 &&
      make install_dev >>"$work/openssl.log" 2>&1) ||
      { tail -n 30 "$work/openssl.log" >&2; fail "openssl did not build for $target"; }
    rm -f "$staging/lib/libssl.a"  # nothing links it
  }
  ssh_libraries() {
    openssl_library
    cmake_package libssh . -DWITH_MBEDTLS=OFF -DWITH_ZLIB=OFF -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
      -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DOPENSSL_ROOT_DIR="$staging" -DOPENSSL_USE_STATIC_LIBS=ON
  }
  # libsndfile's codecs (and, for MP3, the encoder it needs to build with MP3
  # at all), and libsamplerate.
  xiph_libraries() {
    cmake_package libogg . -DINSTALL_DOCS=OFF
    cmake_package libvorbis .
    cmake_package flac . -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF \
      -DINSTALL_MANPAGES=OFF -DWITH_OGG=ON
  }
  # (Opus 1.3.1's release lacks files its CMake build needs; Debian builds it
  # with its configure script too.)
  opus_library() { autotools_package opus --disable-doc --disable-extra-programs; }
  mpg123_library() { cmake_package mpg123 ports/cmake -DBUILD_LIBOUT123=OFF -DBUILD_PROGRAMS=OFF; }
  lame_library() { autotools_package lame --disable-frontend --disable-decoder --disable-gtktest; }
  samplerate_library() { cmake_package libsamplerate . -DLIBSAMPLERATE_EXAMPLES=OFF; }
  builtins() { case "$target" in linux-*) make_builtins "$target" "$work" "$staging" ;; esac; }

  if development "$target"; then
    ssh_libraries
    install_prefix "$staging" "$prefix" "$target"
    return
  fi

  # What needs nothing of each other builds side by side (most of the time
  # goes to configure scripts' checks, one compiler start after another).
  local group pids=() pid
  for group in ssh_libraries xiph_libraries opus_library mpg123_library lame_library samplerate_library builtins; do
    "$group" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || fail "the libraries did not all build for $target"; done
  cmake_package libsndfile . -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DENABLE_CPACK=OFF -DENABLE_EXTERNAL_LIBS=ON \
    -DENABLE_MPEG=ON -DINSTALL_MANPAGES=OFF -DBUILD_REGTEST=OFF -DENABLE_EXPERIMENTAL=OFF
  grep -q '#define HAVE_MPEG 1' "$work/build-libsndfile/src/config.h" || fail "libsndfile was built without MP3 for $target"
  grep -q '#define HAVE_EXTERNAL_XIPH_LIBS 1' "$work/build-libsndfile/src/config.h" ||
    fail "libsndfile was built without FLAC, Vorbis and Opus for $target"

  install_prefix "$staging" "$prefix" "$target"
}

install_prefix() {  # install_prefix STAGING PREFIX TARGET
  rm -rf "$2"
  mkdir -p "$(dirname "$2")"
  mv "$1" "$2"
  recipe "$3" >"$2/.built-from"
}

# make_builtins TARGET WORK PREFIX: the compiler's runtime builtins for the
# programs' links, ahead of Zig's own. Zig's compiler-rt also defines C
# library functions (memcpy, expf, __stack_chk_guard, ...) as weak symbols,
# and once a program needs any builtin of it (libc++ needs __divti3), those
# definitions win over glibc's: the speech program ran 12 % slower on its
# generic expf and memcpy than on glibc's, which are chosen per CPU. This copy
# keeps the builtins (the "__" names) and makes its C library functions local.
make_builtins() {
  local target=$1 work=$2 prefix=$3 zig_target nm objcopy
  zig_target=$(grep -o -- '-target [^ ]*' "$repo/cmake/zig/$target/cc" | cut -d' ' -f2)
  nm=$(command -v llvm-nm || command -v llvm-nm-14) || fail "llvm-nm is missing"
  objcopy=$(command -v llvm-objcopy || command -v llvm-objcopy-14) || fail "llvm-objcopy is missing"
  "$VELLANE_ZIG" build-obj -target "$zig_target" -O ReleaseFast -fno-compiler-rt -fPIC -fno-stack-check \
    "$(dirname "$VELLANE_ZIG")/lib/compiler_rt.zig" -femit-bin="$work/compiler_rt.o" ||
    fail "compiler-rt did not build for $target"
  "$nm" "$work/compiler_rt.o" | awk '$2 ~ /^[TWVDRB]$/ && ($3 !~ /^__/ || $3 ~ /_chk$|^__chk_fail$|^__stack_chk_/) {
    print "--localize-symbol=" $3 }' >"$work/c-library.txt"
  "$objcopy" @"$work/c-library.txt" "$work/compiler_rt.o" "$work/builtins.o"
  mkdir -p "$prefix/lib"
  "$repo/cmake/zig/ar" rcs "$prefix/lib/libvellane_builtins.a" "$work/builtins.o"
}

# The targets build side by side; each one's output is shown if it fails.
echo "bootstrap-portable: building the third-party libraries for ${todo[*]}" >&2
pids=()
for target in "${todo[@]}"; do
  build_target "$target" >"$cache/.portable-$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!todo[@]}"; do
  if wait "${pids[$i]}"; then
    rm -f "$cache/.portable-${todo[$i]}.log"
  else
    cat "$cache/.portable-${todo[$i]}.log" >&2
    status=1
  fi
done
exit "$status"
