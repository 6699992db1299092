#!/usr/bin/env bash
# The Soulseek search tab in the browser (headless chromium) against `tambrel --serve` with the daemon
# stand-in offering 10,000 files: a filter change and a sort (target <= 200 ms), full albums (<= 300 ms).
#   bench/ui_results.sh [build-dir]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build/release}")
bin="$build/apps/desktop/app/tambrel"
standin="$build/tests/standins/slskd/slskd-standin"
[ -x "$bin" ] && [ -x "$standin" ] || { echo "ui results benchmark: build first ($bin, $standin)"; exit 1; }
[ -d "$here/apps/desktop/ui/node_modules/playwright-core" ] || { echo "ui results benchmark: npm ci in apps/desktop/ui first"; exit 1; }
data=$(mktemp -d /tmp/tb-bench-ui-results.XXXXXX)
trap 'rm -rf "$data"' EXIT
mkdir -p "$data/Tambrel/bin" && cp "$standin" "$data/Tambrel/bin/slskd" && chmod +x "$data/Tambrel/bin/slskd"
# The version an installation records beside the daemon: the release the build pins (else a connect installs).
sed -n 's/^set(TAMBREL_SLSKD_VERSION "\([^"]*\)".*/\1/p' "$here/libs/tb-slsk/src/daemon/deps.cmake" > "$data/Tambrel/bin/.version"
TB_BENCH_DATA="$data" TAMBREL_BIN="$bin" node "$here/bench/ui/results_bench.mjs"
