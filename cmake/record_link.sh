#!/bin/sh
# CMake's launcher of the self-contained builds' links: records each link
# command (its folder, then one argument a line) as FOLDER/<output>.link for
# the relink kit (scripts/relink-kit.sh), then runs it.
folder=$1
shift
output="" previous=""
for argument; do
  [ "$previous" = "-o" ] && output=$argument
  previous=$argument
done
if [ -n "$output" ]; then
  mkdir -p "$folder"
  printf '%s\n' "$PWD" "$@" >"$folder/$(basename "$output").link"
fi
exec "$@"
