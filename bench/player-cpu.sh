#!/usr/bin/env bash
# CPU per second of playback: our player against MPD, both playing the same FLAC 44.1 kHz/16-bit file with
# ReplayGain and resampling to 48 kHz (ours with the equaliser on as well); MPD to its null output.
# Target: ours <= 2x MPD's CPU. Needs the PulseAudio server of scripts/test-env (make bench runs it there).
set -uo pipefail
build=${1:-build/release}
run="$build/bench/tb-player-cpu-run"
[ -x "$run" ] || { echo "player-cpu: $run missing"; exit 1; }
if ! command -v mpd >/dev/null 2>&1; then
  echo "player-cpu: installing mpd"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mpd >/dev/null 2>&1 ||
    { echo "player-cpu: mpd could not be installed"; exit 1; }
fi
secs=${TB_BENCH_SECS:-20}
work=$(mktemp -d /tmp/tb-bench-cpu.XXXXXX)
trap 'kill $mpd_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/music"
file="$work/music/bench.flac"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=f=440:r=44100:d=$((secs + 8))" -af 'pan=stereo|c0=c0|c1=0.5*c0' \
  -c:a flac -sample_fmt s16 -metadata REPLAYGAIN_TRACK_GAIN="-3.00 dB" "$file" || exit 1

ours=$("$run" "$file" "$secs") || { echo "player-cpu: our run failed"; exit 1; }
ours_cpu=$(echo "$ours" | awk '{print $1}')

port=$((6600 + RANDOM % 1000))
cat > "$work/mpd.conf" <<CONF
music_directory "$work/music"
db_file "$work/db"
state_file "$work/state"
pid_file "$work/pid"
bind_to_address "127.0.0.1"
port "$port"
replaygain "track"
audio_output_format "48000:16:2"
resampler {
  plugin "soxr"
  quality "high"
}
audio_output {
  type "null"
  name "null"
  sync "yes"
}
CONF
mpd --no-daemon "$work/mpd.conf" >/dev/null 2>&1 &
mpd_pid=$!
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
mpc_cmd() { exec 3<>/dev/tcp/127.0.0.1/$port; read -r -u 3 _; printf '%s\nclose\n' "$1" >&3; cat <&3 >/dev/null; exec 3>&-; }
mpc_cmd "update"
sleep 1
# CPU nanoseconds of every MPD thread (schedstat is exact where /proc/PID/stat counts 10 ms ticks).
ticks() { cat /proc/$mpd_pid/task/*/schedstat | awk '{s += $1} END {printf "%.0f", s}'; }
mpc_cmd "add bench.flac"
mpc_cmd "play"
sleep 1  # as for ours: counted from the first second of playback on
t0=$(ticks)
start=$(date +%s.%N)
sleep "$secs"
t1=$(ticks)
end=$(date +%s.%N)
mpc_cmd "stop"
mpd_cpu=$(awk -v a="$t0" -v b="$t1" -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", (b - a) / 1e9 / (e - s) }')
ratio=$(awk -v o="$ours_cpu" -v m="$mpd_cpu" 'BEGIN { if (m > 0) printf "%.2f", o / m; else print "inf" }')
printf 'player CPU per second of playback: ours %.4f s, MPD %.4f s, ratio %sx (target <= 2x MPD)\n' "$ours_cpu" "$mpd_cpu" "$ratio"
