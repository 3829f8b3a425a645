#!/usr/bin/env bash
# The console: a local page that shows the three programs at work. Prints the
# page's address as its first line: open it in a browser. It is good for one
# page load, which gives that browser the console's cookie: a reload, another
# tab or another window of the same browser then opens the bare address
# (http://127.0.0.1:PORT/). For another browser, press Enter here: a new
# address is printed. Ctrl-C ends the console.
#   scripts/console.sh [--port N]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
npm run --silent build >&2
echo "console: open the address below once; Enter prints a new one for another browser; Ctrl-C ends the console" >&2
exec node console/dist/src/main.js --bin "$PWD/build/default/bin" "$@"
