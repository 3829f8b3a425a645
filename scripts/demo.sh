#!/usr/bin/env bash
# A short tour of the three programs as the host application drives them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
bin=build/default/bin

section() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }

section "qm_resource_monitor: a host-like conversation over its standard streams"
python3 scripts/demo_monitor.py "$bin/qm_resource_monitor"

section "vellane-apple-speech: list the on-device locales"
show "$bin/vellane-apple-speech available"
"$bin/vellane-apple-speech" available 2>&1 && echo || echo "(exit status $?)"

section "vellane-tunnel: start without a mode"
show "$bin/vellane-tunnel"
"$bin/vellane-tunnel" 2>&1 || echo "(exit status $?)"
