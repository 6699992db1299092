#!/usr/bin/env bash
# The real window (WebKitGTK under Xvfb, driven by WebKitGTK's WebDriver) on a library of 100,000 tracks
# and a playlist of 20,000: the bridge against serve mode for one 4.5 MB answer, Songs' first rows, a tag
# save until its row shows it, the playlist's open and one move, a key over Albums, Albums' scroll rate
# and the web process's memory, each beside its target.
#   bench/window.sh [build-dir]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build/release}")
gen="$build/bench/tb-window-bench-library"
bin="${TAMBREL_BIN:-$build/apps/desktop/app/tambrel}"
[ -x "$gen" ] && [ -x "$bin" ] || { echo "window benchmark: build first ($gen, $bin)"; exit 1; }
command -v WebKitWebDriver >/dev/null || { echo "window benchmark: WebKitWebDriver (webkit2gtk-driver) is missing"; exit 1; }
work=$(mktemp -d /tmp/tb-bench-window.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$gen" "$work/data" || exit 1
"$here/scripts/test-env" python3 "$here/bench/window/window_bench.py" "$bin" "$work/data" "$work/run" \
  "$build/ui-screenshots"
