#!/usr/bin/env bash
# The console: a local page that shows the three programs at work. Prints the
# page's address (with its access token) as its first line; Ctrl-C ends it.
#   scripts/console.sh [--port N]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
npm run --silent build >&2
exec node console/dist/src/main.js --bin "$PWD/build/default/bin" "$@"
