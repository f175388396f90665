#!/usr/bin/env bash
# Checks the built program folder: the executable sits where the installer expects it and the
# file `version` holds the release's version; nothing of another platform's bundle layout is
# left. The other modes act on the machine: their tests run them in a temporary root.
# (The interactive application needs a desktop; the end-to-end test runs it on Xvfb.)
set -u
folder=$1 version=$2
exe="$folder/quillmarch-agent"
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$exe" ] || fail "no executable at $exe"
[ "$(cat "$folder/version" 2>/dev/null)" = "$version" ] || fail "version lacks $version"
[ ! -e "$folder/Contents" ] || fail "a Contents folder is left in $folder"
echo "program folder ok"
