#!/bin/sh
# The built agent program holds no text that names the Mac or macOS where a person or a log
# would read it ("this Mac", "the Mac's display", "macOS asks ..."), and no Mac folder it could
# write to. Type names such as MacScreen are no such text.
set -eu
program=$1
found=$(grep -a -o -E "([Tt]his|[Tt]he|[Oo]n the|[Oo]n this) Mac\b|Mac's|macOS|Mac\?|/Library/|/Applications/" "$program" |
  sort -u || true)
if [ -n "$found" ]; then
  echo "check-words: $program still says:" >&2
  echo "$found" >&2
  exit 1
fi
