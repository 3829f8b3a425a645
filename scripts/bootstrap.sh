#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need
# on a fresh Debian 12 machine. Safe to run again: it only installs what is
# missing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev llvm file
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libsndfile1-dev libsamplerate0-dev
  openssh-client openssh-server sshpass flite sox procps iproute2 util-linux
  # real recorded speech for the speech tests and benchmark, and pocketsphinx
  # as the benchmark's reference recogniser
  pocketsphinx-testdata alsa-utils pocketsphinx pocketsphinx-en-us
  # a German voice for the multilingual speech test
  espeak-ng
  # the browser the console's tests drive
  chromium
  # the release's checks: arm64 and older x86-64 CPUs emulated, and minimal
  # Debian systems
  qemu-user-static debootstrap
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  # Another apt or dpkg at work on the machine holds their locks (and shows
  # its packages as half installed meanwhile): wait for it, saying so, rather
  # than fail.
  apt_wait=(-o DPkg::Lock::Timeout=900)
  if ! "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" update -qq ||
    ! "${sudo_cmd[@]}" apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    busy=$(pgrep -a -x 'apt|apt-get|dpkg|unattended-upgr' | grep -v "^$$ " || true)
    fail "installing ${missing[*]} failed${busy:+; the package manager is busy:
$busy}"
  fi
fi

# pytest drives the end-to-end tests, psutil is a reference in a benchmark,
# numpy runs the speech model converter.
python3 -m pip install --quiet --root-user-action=ignore --disable-pip-version-check \
  --require-hashes -r "$repo/scripts/requirements.txt"

# whisper.cpp's sources and the speech model files, proven by hash.
"$repo/scripts/bootstrap-speech.sh"

# The development builds' libssh and OpenSSL, from the pinned sources the
# shipped programs are built from (Debian 12's libssh is older), plain and
# built with the sanitizers.
"$repo/scripts/bootstrap-portable.sh" dev dev-asan

# Go: the tailnet node's modules, and the Headscale release that the
# node-mode tests use, built once into a cache.
go=$(command -v go || echo /usr/local/go/bin/go)
(cd "$repo/tunnel/tailnet" && "$go" mod download)
headscale="$cache/headscale-v0.26.1/headscale"
if [ ! -x "$headscale" ]; then
  echo "bootstrap: building headscale for the tests" >&2
  (cd "$repo/tests/headscale" && GOFLAGS=-mod=readonly "$go" build -o "$headscale" github.com/juanfont/headscale/cmd/headscale)
fi

# The sampling benchmark's Rust reference: its crates, pinned by Cargo.lock.
if command -v cargo >/dev/null; then
  (cd "$repo/bench/sysinfo_tree" && cargo fetch --locked --quiet)
fi

# The Node.js client and the console: their packages, pinned by
# package-lock.json, installed again only when the lockfile changed.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
[ "$node_major" -ge 20 ] || fail "Node.js 20 or newer is needed for the client and the console (found: ${node_major})"
lock_hash=$(sha256sum "$repo/package-lock.json" | cut -d' ' -f1)
stamp="$repo/node_modules/.installed-from-lock"
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_hash" ]; then
  (cd "$repo" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$lock_hash" >"$stamp"
fi
