#!/usr/bin/env bash
# Installs what is missing, builds one configuration and runs every test of it.
#   scripts/test.sh            the development build's unit tests, and the
#                              end-to-end tests on the self-contained linux-x64
#                              programs, which it builds too (what ships)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
#   scripts/test.sh fuzz       the libFuzzer targets, a minute each
# Hunting a test that fails now and then:
#   scripts/test.sh [PRESET] --repeat N [-R REGEX]
#                              runs the tests (those whose names match REGEX)
#                              up to N times each, stopping at a test's first
#                              failure, which it shows
set -euo pipefail
preset=default
ctest_args=()
while (($#)); do
  case "$1" in
    --repeat) ctest_args+=(--repeat "until-fail:${2:?--repeat takes a count}"); shift 2 ;;
    -R) ctest_args+=(-R "${2:?-R takes a regular expression}"); shift 2 ;;
    -*) echo "test.sh: unknown option $1 (--repeat N, -R REGEX)" >&2; exit 2 ;;
    *) preset=$1; shift ;;
  esac
done
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
if [ "$preset" = default ]; then
  scripts/bootstrap-portable.sh  # every target at once: the checks build the others
  cmake --preset linux-x64 >/dev/null
  cmake --build --preset linux-x64
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)" "${ctest_args[@]}"
