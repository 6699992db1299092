#!/usr/bin/env bash
# Library scan benchmark: 10,000 generated files (FLAC/MP3/M4A/Ogg, a cover in one of three). Times
# Tambrel's first scan and unchanged rescan and the answers of two commands during a scan, then MPD's
# database update and beets' import of the same files (installed from Debian when missing).
# Usage: bench/scan.sh <build dir>
set -uo pipefail
build=${1:-build/release}
driver="$build/bench/tb-scan-bench-driver"
[ -x "$driver" ] || { echo "scan.sh: $driver is missing (build first)" >&2; exit 1; }
data=${TB_BENCH_SCAN_DATA:-$build/bench-data/scan-10k}
mkdir -p "$(dirname "$data")"
data=$(cd "$(dirname "$data")" && pwd)/$(basename "$data")
"$driver" generate "$data" || exit 1
out=$("$driver" run "$data") || { echo "$out"; exit 1; }
echo "$out" | grep -v '^RESULT'
tb_fps=$(echo "$out" | sed -n 's/.*tambrel_first_fps=\([0-9.]*\).*/\1/p')
tb_rescan=$(echo "$out" | sed -n 's/.*tambrel_rescan_ms=\([0-9.]*\).*/\1/p')

# One folder of 2,000 files of one album (a box set ripped flat): each file's album row is worked out
# from the folder's other files, which must not cost the square of the folder per file.
one=$(mktemp -d)
first_file=$(find "$data" -name '*.flac' | head -1)
for i in $(seq 1 2000); do cp "$first_file" "$one/track-$i.flac"; done
one_out=$("$driver" first "$one")
rm -rf "$one"
one_ms=$(echo "$one_out" | sed -n 's/^first scan \([0-9]*\) ms.*/\1/p')
one_added=$(echo "$one_out" | sed -n 's/.*added \([0-9]*\).*/\1/p')
verdict=$(awk -v ms="${one_ms:-999999}" -v added="${one_added:-0}" 'BEGIN { print (ms <= 400 && added == 2000 ? "ok" : "MISSED") }')
echo "tambrel one-album folder: 2000 files (${one_added:-0} added) in ${one_ms:-?} ms (target <= 400 ms, the first scan's 5,000 files/s) $verdict"

need=()
command -v mpd >/dev/null || need+=(mpd)
command -v mpc >/dev/null || need+=(mpc)
command -v beet >/dev/null || need+=(beets)
if [ ${#need[@]} -gt 0 ]; then
  echo "scan.sh: installing ${need[*]} for the comparison"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    { echo "scan.sh: could not install ${need[*]}; comparison skipped"; exit 0; }
fi
now_ms() { date +%s%3N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "n/a" }'; }
work=$(mktemp -d)
trap 'kill $mpd_pid 2>/dev/null; rm -rf "$work"' EXIT

# MPD: a private instance on a free port; its first start builds the database from scratch.
port=$((20000 + RANDOM % 20000))
cat >"$work/mpd.conf" <<CONF
music_directory "$data"
db_file "$work/mpd.db"
state_file "$work/state"
log_file "$work/mpd.log"
bind_to_address "127.0.0.1"
port "$port"
audio_output {
  type "null"
  name "null"
}
CONF
files=10000
t0=$(now_ms)
mpd --no-daemon "$work/mpd.conf" >/dev/null 2>&1 &
mpd_pid=$!
for _ in $(seq 1 600); do mpc -q -p "$port" status >/dev/null 2>&1 && break; sleep 0.05; done
mpc -q -p "$port" update --wait >/dev/null 2>&1
songs=$(mpc -p "$port" stats 2>/dev/null | sed -n 's/^Songs: *//p')
mpd_first=$(( $(now_ms) - t0 ))
# The unchanged update: the median of three, as for Tambrel's rescan.
rescans=()
for _ in 1 2 3; do
  t0=$(now_ms)
  mpc -q -p "$port" update --wait >/dev/null 2>&1
  rescans+=($(( $(now_ms) - t0 )))
done
mpd_rescan=$(printf '%s\n' "${rescans[@]}" | sort -n | sed -n 2p)
kill $mpd_pid 2>/dev/null; wait $mpd_pid 2>/dev/null
mpd_fps=$(awk -v n="$files" -v ms="$mpd_first" 'BEGIN { printf "%.1f", n / (ms / 1000) }')
echo "mpd database update: ${songs:-?} songs in $mpd_first ms = $mpd_fps files/s; unchanged update $mpd_rescan ms (median of ${rescans[*]})"

# beets: import in place, no autotagging, no copying, no writing.
mkdir -p "$work/beets"
cat >"$work/beets/config.yaml" <<CONF
directory: $work/beets/lib
library: $work/beets/library.db
import:
  copy: no
  write: no
  autotag: no
  quiet: yes
  log: $work/beets/import.log
plugins: []
CONF
t0=$(now_ms)
BEETSDIR="$work/beets" beet -c "$work/beets/config.yaml" import -q -A "$data" >/dev/null 2>&1
beets_ms=$(( $(now_ms) - t0 ))
beets_n=$(BEETSDIR="$work/beets" beet -c "$work/beets/config.yaml" ls 2>/dev/null | wc -l)
beets_fps=$(awk -v n="$files" -v ms="$beets_ms" 'BEGIN { printf "%.1f", n / (ms / 1000) }')
echo "beets import: $beets_n items in $beets_ms ms = $beets_fps files/s"

echo "ratios: tambrel first scan is $(ratio "$tb_fps" "$mpd_fps")x mpd and $(ratio "$tb_fps" "$beets_fps")x beets in files/s;" \
     "unchanged rescan $(ratio "$mpd_rescan" "$tb_rescan")x faster than mpd's unchanged update"
