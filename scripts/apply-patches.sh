#!/usr/bin/env bash
# Our changes to third-party sources, one way for every package: each patch
# in patches/PACKAGE/, in name order, applied to a fresh copy of the
# package's source in DIR, without fuzz, so that a changed upstream source
# fails here, loudly. A package without a folder there is left as it is.
#
#   scripts/apply-patches.sh PACKAGE DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
(($# == 2)) || fail "usage: apply-patches.sh PACKAGE DIR"
for patch in "$repo/patches/$1"/*.patch; do
  [ -e "$patch" ] || continue
  patch -d "$2" -p1 --quiet --fuzz=0 --no-backup-if-mismatch -i "$patch" || fail "$patch does not apply to $1"
done
