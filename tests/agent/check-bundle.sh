#!/usr/bin/env bash
# Checks the built bundle: the executable sits where the installer expects it, the version
# is in Info.plist, and a mode this build lacks exits 70 with one line on standard error.
# The administrator-run modes act on the machine: their tests run them in a temporary root.
# (The interactive application needs a desktop; the end-to-end test runs it on Xvfb.)
set -u
bundle=$1 version=$2
exe="$bundle/Contents/MacOS/QuillmarchAgent"
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$exe" ] || fail "no executable at $exe"
grep -A1 '<key>CFBundleShortVersionString</key>' "$bundle/Contents/Info.plist" |
  grep -q "<string>$version</string>" || fail "Info.plist lacks version $version"
for args in "--daemon" "--screen"; do
  # shellcheck disable=SC2086
  err=$("$exe" $args 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 70 ] || fail "'$args' exited $status"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "'$args' printed: $err"
  [ -n "$err" ] || fail "'$args' printed nothing"
done
echo "bundle ok"
