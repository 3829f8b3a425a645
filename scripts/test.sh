#!/usr/bin/env bash
# Installs what is missing, builds one configuration and runs every test of it.
#   scripts/test.sh            the development build's unit tests, and the
#                              end-to-end tests on the self-contained linux-x64
#                              programs, which it builds too (what ships)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
#   scripts/test.sh fuzz       the libFuzzer targets, a minute each
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
if [ "$preset" = default ]; then
  scripts/bootstrap-portable.sh  # every target at once: the checks build the other two
  cmake --preset linux-x64 >/dev/null
  cmake --build --preset linux-x64
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
