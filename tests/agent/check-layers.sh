#!/usr/bin/env bash
# Checks that the agent's lower layers never reach up: the platform layer includes nothing of
# the screen code, and neither of them includes the installer, the application, its window or
# the daemon. They log through the platform::LogLine their owner hands them.
set -u
root=$1
status=0
forbid() {
  local folder=$1
  shift
  for above in "$@"; do
    if grep -rn "#include \"$above/" "$root/$folder"; then
      echo "FAIL: $folder includes $above/"
      status=1
    fi
  done
}
forbid agent/platform screen installer app ui daemon
forbid agent/screen installer app ui daemon
[ "$status" -eq 0 ] && echo "layers ok"
exit "$status"
