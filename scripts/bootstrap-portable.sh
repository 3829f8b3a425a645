#!/usr/bin/env bash
# The third-party libraries of the self-contained builds, for each target
# named (every target of targets.txt when none is): the pinned Zig (PyPI),
# and the Debian source packages of scripts/portable-sources.txt, every file
# proven by its pinned hash, with our patches (patches/), built static with
# Zig for the target into ~/.cache/vellane/portable/<target>/, beside the
# target's compiler commands (bin/cc, bin/c++).
# The target "dev" is the development builds' libssh and OpenSSL from the
# same sources, built with the machine's own compiler (Debian 12's libssh is
# older than the one the programs are made for); "dev-asan" is the same built
# with AddressSanitizer and UndefinedBehaviorSanitizer, for the sanitizer
# builds. Debian's sources come through a private deb-src list derived from
# the machine's own apt sources (and the same for the next Debian release,
# whose libssh and OpenSSL are pinned), so the system's configuration is
# untouched.
# The build folder's path is mapped away in everything compiled, so the
# libraries (and the programs linking them) are the same bytes wherever and
# whenever they are built.
# A target already built from the same sources and recipe is left as it is:
# a second run does nothing and needs no network.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
sources_list="$repo/scripts/portable-sources.txt"
downloads="$cache/debian-sources"
# What every compile of a third-party build sees instead of its work folder.
mapped=/vellane-third-party

targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
development() { [ "$1" = dev ] || [ "$1" = dev-asan ]; }
for target in "${targets[@]}"; do
  development "$target" || target_field "$target" 1 >/dev/null
done

if [ ! -x "$zig" ]; then
  echo "bootstrap-portable: installing Zig" >&2
  python3 -m pip install --quiet --root-user-action=ignore --disable-pip-version-check --no-deps \
    --require-hashes --target "$cache/ziglang-$zig_version" -r "$repo/scripts/zig-requirements.txt"
fi
export VELLANE_ZIG="$zig"

# Zig builds its own runtime (libc++, libunwind, the C library's start files)
# once per machine into its cache, and the runtime's debug symbols name the
# folder Zig was started from that time: a checkout's build folder, or one
# of the work folders below, would stay in every release's debug symbols
# made on the machine. The runtime is built first from the root folder, with
# the flags the programs are linked with (CMake's RelWithDebInfo), so that it
# names "/" on every machine. A stamp in Zig's cache says it was done; it
# goes with the cache.
warm_zig_runtime() {
  local target=$1 zig_target zig_cache scratch
  zig_target=$(target_field "$target" 2)
  zig_cache=${ZIG_GLOBAL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zig}
  [ -f "$zig_cache/vellane-runtime-$zig_version-$target" ] && return 0
  scratch=$(mktemp -d)
  printf '#include <stdexcept>\nint main(int argc, char**) {\n  try { if (argc > 9) throw std::runtime_error("x"); } catch (...) { return 1; }\n  return 0;\n}\n' \
    >"$scratch/runtime.cpp"
  printf 'int main(void) { return 0; }\n' >"$scratch/runtime.c"
  (cd / && "$zig" c++ -target "$zig_target" -O2 -g -DNDEBUG "$scratch/runtime.cpp" -o "$scratch/cpp" &&
    "$zig" cc -target "$zig_target" -O2 -g -DNDEBUG "$scratch/runtime.c" -o "$scratch/c") ||
    { rm -rf "$scratch"; fail "Zig's runtime did not build for $target"; }
  rm -rf "$scratch"
  mkdir -p "$zig_cache"
  touch "$zig_cache/vellane-runtime-$zig_version-$target"
}
pids=()
for target in "${targets[@]}"; do
  development "$target" || { warm_zig_runtime "$target" & pids+=($!); }
done
for pid in "${pids[@]}"; do wait "$pid" || exit 1; done

# What a target's libraries are made from: the sources, this recipe, the
# toolchain and the compiler.
recipe() {
  {
    echo "$1"
    cat "$sources_list" "$0" "$repo/scripts/apply-patches.sh" "$repo"/patches/*/*.patch
    if development "$1"; then
      cc --version
    else
      grep -E "^target +$1 " "$list"
      cat "$repo/scripts/zig-requirements.txt" "$repo"/cmake/zig/{zig,ar,ranlib} "$repo/cmake/toolchains/portable.cmake"
    fi
  } | sha256sum | cut -d' ' -f1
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
  "$repo/scripts/apply-patches.sh" "$1" "$2"
}

# Each target builds in a subshell of its own (build_target); these are its
# variables, which the functions below read:
#   target         the target being built
#   work           its work folder, removed when the subshell ends, however it ends
#   staging        where its libraries are installed before they replace the cached ones
#   cmake_args     what every CMake build of it is configured with
#   cflags         the C compiler flags of every build of it
#   cc             its C compiler command
target= work= staging= cc= cflags=
cmake_args=()

# cmake_package NAME SOURCE_SUBDIR ARGS...
cmake_package() {
  local name=$1 source=$2
  shift 2
  cmake "${cmake_args[@]}" -S "$work/$name/$source" -B "$work/build-$name" "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/build-$name" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 ||
    { tail -n 30 "$work/$name.log" >&2; fail "$name did not build for $target"; }
}

# autotools_package NAME CONFIGURE_ARGS...
autotools_package() {
  local name=$1
  shift
  (cd "$work/$name" && ./configure --host="$(target_field "$target" 5)" --prefix="$staging" --disable-shared \
    --enable-static "$@" CC="$cc" CFLAGS="-O2 -fPIC $cflags" AR="$repo/cmake/zig/ar" RANLIB="$repo/cmake/zig/ranlib" \
    >"$work/$name.log" 2>&1 && make -j"$(nproc)" install >>"$work/$name.log" 2>&1) ||
    { tail -n 30 "$work/$name.log" >&2; fail "$name did not build for $target"; }
}

# OpenSSL's libcrypto, static, with what libssh and the speech program's
# hashes use: no engines, no legacy provider, no loadable modules, no socket
# or network code, no configuration file read at start, none of the TLS,
# certificate management or time-stamping protocols, and none of the
# algorithms SSH does not speak (the default provider links in every
# algorithm it has, used or not). Its prefix is a fixed name (libcrypto
# keeps the engine and module folders it names as text); it is installed
# into the staging folder from there.
openssl_library() {
  local platform=() flags="-O2 -fPIC $cflags"
  case "$target" in
    dev) ;;
    dev-asan) platform=(enable-asan enable-ubsan) flags="-O1 -g -fPIC $cflags" ;;
    *) platform=("$(target_field "$target" 4)") ;;
  esac
  local tools=(CC="$cc")
  development "$target" || tools+=(AR="$repo/cmake/zig/ar" RANLIB="$repo/cmake/zig/ranlib")
  # The compiler command libcrypto records (OpenSSL_version) is made by a
  # Perl script from the command line, which names the work folder: the
  # script sees it mapped.
  printf '#!/usr/bin/env bash\nwork=%q mapped=%q args=()\nfor arg in "$@"; do args+=("${arg//"$work"/"$mapped"}"); done\nexec perl "${args[@]}"\n' \
    "$work" "$mapped" >"$work/perl-mapped"
  chmod +x "$work/perl-mapped"
  (cd "$work/openssl" && ./Configure "${platform[@]}" no-shared no-module no-engine no-legacy no-tests no-docs no-apps \
    no-ui-console no-comp no-dso no-sock no-autoload-config no-http no-ocsp no-cmp no-cms no-ct no-ts no-srp no-psk \
    no-quic no-ssl3 no-dtls no-tls no-aria no-bf no-camellia no-cast no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-seed \
    no-sm2 no-sm3 no-sm4 no-whirlpool no-rmd160 no-siphash no-gost no-scrypt no-ocb no-siv no-ec2m no-dsa \
    no-ml-dsa no-ml-kem no-slh-dsa no-argon2 --prefix="$mapped/openssl" --libdir=lib --openssldir=/nonexistent \
    "${tools[@]}" CFLAGS="$flags" >"$work/openssl.log" 2>&1 &&
    make crypto/buildinf.h PERL="$work/perl-mapped" >>"$work/openssl.log" 2>&1 &&
    make -j"$(nproc)" build_libs >>"$work/openssl.log" 2>&1 &&
    make install_dev DESTDIR="$work/openssl-install" >>"$work/openssl.log" 2>&1) ||
    { tail -n 30 "$work/openssl.log" >&2; fail "openssl did not build for $target"; }
  mkdir -p "$staging"
  cp -a "$work/openssl-install$mapped/openssl/." "$staging/"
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
builtins() { case "$target" in linux-*) make_builtins ;; esac; }

# compiler_commands: the target's bin/cc and bin/c++, Zig for the target.
compiler_commands() {
  local language zig_target
  zig_target=$(target_field "$target" 2)
  mkdir -p "$staging/bin"
  for language in cc c++; do
    printf '#!/bin/sh\n# %s: Zig (%s) for %s.\nexec "${VELLANE_ZIG:-%s}" %s -target %s "$@"\n' \
      "$language" "$zig_version" "$target" "$zig" "$language" "$zig_target" >"$staging/bin/$language"
    chmod +x "$staging/bin/$language"
  done
}

# build_target TARGET: every library of the target, in a subshell of its
# own, into its cached folder.
build_target() (
  target=$1
  # No library holds the time it was built (OpenSSL records one): the same
  # bytes whenever it is built.
  export SOURCE_DATE_EPOCH=0
  work=$(mktemp -d "$cache/.portable-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  staging="$work/prefix"
  # (Of two maps that match, the later one counts.)
  cflags="-ffile-prefix-map=$cache=/vellane-cache -ffile-prefix-map=$work=$mapped"
  cmake_args=(-G Ninja -Wno-dev -DCMAKE_INSTALL_PREFIX="$staging" -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
  case "$target" in
    dev) cc=cc ;;
    # The sanitized development flavour: the flags the sanitizer preset builds with.
    dev-asan) cc=cc cflags+=" -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all" ;;
    *)
      compiler_commands
      cc=$staging/bin/cc
      cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/portable.cmake" -DVELLANE_TARGET="$target"
        -DVELLANE_THIRD_PARTY="$staging")
      ;;
  esac
  cmake_args+=(-DCMAKE_C_FLAGS="$cflags" -DCMAKE_ASM_FLAGS="$cflags")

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

  if development "$target"; then
    ssh_libraries
  else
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
  fi

  local prefix="$cache/portable/$target"
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  # The compiler commands name nothing of the work folder; they stay valid.
  mv "$staging" "$prefix"
  recipe "$target" >"$prefix/.built-from"
)

# make_builtins: the compiler's runtime builtins for the
# programs' links, ahead of Zig's own. Zig's compiler-rt also defines C
# library functions (memcpy, expf, __stack_chk_guard, ...) as weak symbols,
# and once a program needs any builtin of it (libc++ needs __divti3), those
# definitions win over glibc's: the speech program ran 12 % slower on its
# generic expf and memcpy than on glibc's, which are chosen per CPU. This copy
# keeps the builtins (the "__" names) and makes its C library functions local.
make_builtins() {
  local zig_target nm objcopy
  zig_target=$(target_field "$target" 2)
  nm=$(llvm_tool llvm-nm)
  objcopy=$(llvm_tool llvm-objcopy)
  "$zig" build-obj -target "$zig_target" -O ReleaseFast -fno-compiler-rt -fPIC -fno-stack-check \
    "$(dirname "$zig")/lib/compiler_rt.zig" -femit-bin="$work/compiler_rt.o" ||
    fail "compiler-rt did not build for $target"
  "$nm" "$work/compiler_rt.o" | awk '$2 ~ /^[TWVDRB]$/ && ($3 !~ /^__/ || $3 ~ /_chk$|^__chk_fail$|^__stack_chk_/) {
    print "--localize-symbol=" $3 }' >"$work/c-library.txt"
  "$objcopy" @"$work/c-library.txt" "$work/compiler_rt.o" "$work/builtins.o"
  mkdir -p "$staging/lib"
  "$repo/cmake/zig/ar" rcs "$staging/lib/libvellane_builtins.a" "$work/builtins.o"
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
