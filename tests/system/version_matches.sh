#!/usr/bin/env bash
# The version is written once, as the project version of the top-level CMakeLists.txt; the interface's
# package files carry it too, and must say the same.
#   version_matches.sh <project-version> <ui-dir>
set -uo pipefail
want=$1
ui=$(cd "$2" && pwd) || exit 1
status=0
check() {
  if [ "$2" != "$want" ]; then
    echo "FAIL: $1 says \"$2\", the project version is \"$want\""
    status=1
  fi
}
check "package.json version" "$(node -p "require('$ui/package.json').version")"
check "package-lock.json version" "$(node -p "require('$ui/package-lock.json').version")"
check "package-lock.json root package version" \
  "$(node -p "require('$ui/package-lock.json').packages[''].version")"
[ $status -eq 0 ] && echo "every version reads $want"
exit $status
