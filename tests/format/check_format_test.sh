#!/usr/bin/env bash
# scripts/check-format on files of its own: a formatted file passes, a badly formatted one fails and is
# named, --fix formats it, and the tree itself passes.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-format"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

printf '#include <string>\n\nint twice(int x) {\n  return 2 * x;\n}\n' >"$dir/good.cpp"
printf '#include <string>\n\nint  twice( int x ){\nreturn 2*x;}\n' >"$dir/bad.cpp"
cp "$dir/bad.cpp" "$dir/bad.hpp"

out=$("$check" "$dir/good.cpp") || fail "a formatted file was refused: $out"
out=$("$check" "$dir/good.cpp" "$dir/bad.cpp" "$dir/bad.hpp")
rc=$?
[ $rc -eq 1 ] || fail "an unformatted file gave status $rc, not 1: $out"
grep -qx "not formatted: $dir/bad.cpp (run make format)" <<<"$out" || fail "bad.cpp not named: $out"
grep -qx "not formatted: $dir/bad.hpp (run make format)" <<<"$out" || fail "bad.hpp not named: $out"
grep -q "good.cpp" <<<"$out" && fail "the formatted file was named: $out"
# An over-long line alone is a difference too (the root style's column limit, not the default's).
printf 'int f(int aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, int bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb, int cccccccccccccccccccccccccc, int d);\n' >"$dir/long.cpp"
"$check" "$dir/long.cpp" >/dev/null && fail "a line over the column limit passed"

"$check" --fix "$dir/bad.cpp" || fail "--fix failed"
out=$("$check" "$dir/bad.cpp") || fail "still unformatted after --fix: $out"
cmp -s "$dir/bad.cpp" "$dir/good.cpp" || fail "--fix gave: $(cat "$dir/bad.cpp")"

out=$("$check") || fail "the tree has unformatted files: $out"
echo "ok"
