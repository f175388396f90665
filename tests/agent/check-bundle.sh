#!/usr/bin/env bash
# Checks the built bundle: the executable sits where the installer expects it and the version
# is in Info.plist. The other modes act on the machine: their tests run them in a temporary
# root.
# (The interactive application needs a desktop; the end-to-end test runs it on Xvfb.)
set -u
bundle=$1 version=$2
exe="$bundle/Contents/MacOS/QuillmarchAgent"
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$exe" ] || fail "no executable at $exe"
grep -A1 '<key>CFBundleShortVersionString</key>' "$bundle/Contents/Info.plist" |
  grep -q "<string>$version</string>" || fail "Info.plist lacks version $version"
echo "bundle ok"
