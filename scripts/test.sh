#!/usr/bin/env bash
# Installs what is missing, builds one configuration and runs every test of it.
#   scripts/test.sh            normal build (RelWithDebInfo)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
