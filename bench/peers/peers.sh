#!/usr/bin/env bash
# Tambrel beside MPD (installed from Debian when missing) on two generated libraries of 10,000 mixed
# files: the table of scan, rescan, playback CPU (ours and the sound server's), RSS, start-up and time
# to first sound with ratios and targets on the first (one cover shared by a third of the files), the
# library's own rows again on the second (800 albums, each with a cover of its own in every track, as
# real libraries are), then the gap between queued tracks from the player tests and the search
# benchmarks at 100,000 tracks. Needs scripts/test-env (make bench-peers runs it there).
#   bench/peers/peers.sh [build-dir]
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$here/build/release}")
driver="$build/bench/tb-scan-bench-driver"
bin="$build/apps/desktop/app/tambrel"
[ -x "$driver" ] && [ -x "$bin" ] || { echo "peers: build first ($driver, $bin)"; exit 1; }
if ! command -v mpd >/dev/null 2>&1; then
  echo "peers: installing mpd"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mpd >/dev/null 2>&1 ||
    { echo "peers: mpd could not be installed"; exit 1; }
fi
echo "mpd: $(mpd --version | head -1); machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
data=${TB_BENCH_PEERS_DATA:-$build/bench-data/peers-10k}
covers=${TB_BENCH_PEERS_COVERS:-$build/bench-data/peers-covers-10k}
mkdir -p "$(dirname "$data")" "$(dirname "$covers")"
"$driver" generate-peers "$data" || exit 1
"$driver" generate-covers "$covers" || exit 1
windows=${TB_PEERS_WINDOWS:-6}
window_s=${TB_PEERS_WINDOW_S:-18}
settle_s=${TB_PEERS_SETTLE_S:-30}
long=$(mktemp -d /tmp/tb-bench-peers-long.XXXXXX)
trap 'rm -rf "$long"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i "sine=f=440:r=44100:d=$((settle_s + windows * window_s + 10))" \
  -af 'pan=stereo|c0=c0|c1=0.5*c0' -c:a flac -sample_fmt s16 -metadata REPLAYGAIN_TRACK_GAIN="-3.00 dB" \
  "$long/long.flac" || exit 1
rc=0
# One library's table: $1 the folder, $2 its description, $3 1 to measure playback as well.
side_by_side() {
  # Both first scans read the files from the page cache: the library made hours earlier would otherwise
  # be read from disk by whichever program scans first and from memory by the other.
  find "$1" -type f -print0 | xargs -0 cat >/dev/null
  echo "library files read into the page cache before both first scans ($(du -sh "$1" | cut -f1))"
  TAMBREL_BIN="$bin" TB_PEERS_MUSIC="$1" TB_PEERS_FILES=10000 TB_PEERS_LONG="$long/long.flac" \
    TB_PEERS_WINDOWS="$windows" TB_PEERS_WINDOW_S="$window_s" TB_PEERS_SETTLE_S="$settle_s" TB_PEERS_LIBRARY="$2" TB_PEERS_PLAYBACK="$3" \
    node "$here/bench/peers/peers.mjs" || rc=1
}
side_by_side "$data" "10,000 files, one cover shared by every third file" 1
side_by_side "$covers" "10,000 files in 800 albums, each album's own cover (50-150 KB) in every track" 0

# The gap between two queued tracks, as the player test measures it (it must not grow).
gap=$(ctest --test-dir "$build" -R '^Playback.QueuedTracksFollowWithoutALongGap$' -V 2>/dev/null |
  sed -n 's/.*gap between queued tracks: \([0-9.]*\) s.*/\1/p' | tail -1)
echo "gap between queued tracks (player test, to the null sink): ${gap:-not measured} s (must not grow; about 0.23 s before)"
[ -n "$gap" ] || rc=1

if [ "${TB_PEERS_SEARCH:-1}" != 0 ]; then
  "$build/bench/tb-bench-queries" 2>/dev/null | grep -E '^advanced search' || rc=1
  "$build/bench/tb-bench-browse" 2>/dev/null | grep -E '^search_|^list_albums' || rc=1
fi
exit $rc
