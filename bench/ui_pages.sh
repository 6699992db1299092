#!/usr/bin/env bash
# The library pages in the browser (headless chromium) against `tambrel --serve` on a generated library
# of 20,000 tracks in 2,000 albums with covers: each songs page of 500 drawn (target <= 200 ms), a star
# click reflected (target <= 100 ms), the album grid's art requests in flight (target <= 32) and its first
# screen of covers (target <= 1 s), and typing in the search popup (target: no key dropped).
#   bench/ui_pages.sh [build-dir]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build/release}")
gen="$build/bench/ui/tb-ui-pages-library"
[ -x "$gen" ] || gen="$build/bench/tb-ui-pages-library"
bin="$build/apps/desktop/app/tambrel"
[ -x "$gen" ] && [ -x "$bin" ] || { echo "ui pages benchmark: build first ($gen, $bin)"; exit 1; }
[ -d "$here/apps/desktop/ui/node_modules/playwright-core" ] || { echo "ui pages benchmark: npm ci in apps/desktop/ui first"; exit 1; }
data=$(mktemp -d /tmp/tb-bench-ui-pages.XXXXXX)
trap 'rm -rf "$data"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i 'gradients=s=600x600:c0=#c5f24b:c1=#2d3d52:d=1' -frames:v 1 "$data/cover.jpg" || exit 1
"$gen" "$data" "$data/cover.jpg" || exit 1
TB_BENCH_DATA="$data" TAMBREL_BIN="$bin" node "$here/bench/ui/pages_bench.mjs"
