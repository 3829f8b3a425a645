#!/usr/bin/env bash
# A short tour of the three programs as the host application drives them.
#   scripts/demo.sh             local mode for the tunnel
#   scripts/demo.sh --tailnet   also node mode on a loopback Headscale tailnet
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

section "vellane-apple-speech: locales, assets and transcriptions of real and generated speech"
demo_dir=build/demo
mkdir -p "$demo_dir"
# The demo keeps its installed speech models in its own folder.
export VELLANE_SPEECH_ASSETS="$PWD/$demo_dir/speech-assets"
real_speech="$HOME/.cache/vellane/whisper.cpp-1.8.5/samples/jfk.wav"
read_prose=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
sentence="please open the window and close the door"
flite -voice slt -t "$sentence" -o "$demo_dir/speech.wav"
sox "$demo_dir/speech.wav" -r 44100 -c 2 "$demo_dir/speech.flac"
for args in "available" "prepare en_US" "transcribe en-US $real_speech" "transcribe en-GB $read_prose" \
    "transcribe en-US $demo_dir/speech.flac" "transcribe en-US $demo_dir/missing.wav" "prepare tlh" "Available"; do
  show "vellane-apple-speech $args"
  # shellcheck disable=SC2086
  "$bin/vellane-apple-speech" $args 2>&1 && echo || echo "(exit status $?)"
done
echo "(spoken: a public speech; \"and mister john dashwood had then leisure to consider how much there might be"
echo " prudently in his power to do for them\" read by a LibriVox volunteer; flite: \"$sentence\")"

section "vellane-tunnel: two local-mode tunnels, A opening a shell on B"
python3 scripts/demo_tunnel.py "$bin/vellane-tunnel"

if [ "${1:-}" = "--tailnet" ]; then
  section "vellane-tunnel: node mode, two tunnels on a Headscale tailnet (in a network namespace of its own)"
  tests/netns.sh python3 scripts/demo_tunnel.py "$bin/vellane-tunnel" --tailnet
fi

section "watching them at work"
echo "scripts/console.sh serves a local page with the three programs live: the monitor's table and chart,"
echo "a terminal through the tunnel's hub and the speech panel. It prints the page's address first."
