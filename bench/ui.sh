#!/usr/bin/env bash
# The interface in the browser (headless chromium) against `tambrel --serve` on a generated library of
# 100,000 tracks: navigation start to the home page drawn with its lists (target <= 1.5 s), and 60 s of
# playback with position events re-rendering no card or row of the page (target 0).
#   bench/ui.sh [build-dir]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build/release}")
gen="$build/bench/tb-ui-bench-library"
bin="$build/apps/desktop/app/tambrel"
[ -x "$gen" ] && [ -x "$bin" ] || { echo "ui benchmark: build first ($gen, $bin)"; exit 1; }
[ -d "$here/apps/desktop/ui/node_modules/playwright-core" ] || { echo "ui benchmark: npm ci in apps/desktop/ui first"; exit 1; }
data=$(mktemp -d /tmp/tb-bench-ui.XXXXXX)
trap 'rm -rf "$data"' EXIT
"$gen" "$data" || exit 1
ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=330:r=44100:d=75' -c:a flac "$data/long.flac" || exit 1
TB_BENCH_DATA="$data" TAMBREL_BIN="$bin" node "$here/bench/ui/page_bench.mjs"
