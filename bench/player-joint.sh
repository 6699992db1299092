#!/usr/bin/env bash
# The joint between two queued tracks, heard from the PulseAudio null sink: the silence between the end of
# one track and the start of the next, as the playback tests record it (an 8 s sine cut sample-exactly in
# two, its first file behind a slow open; and two plain tones). Target: at most 0.1 s at every joint, and
# the cut sine sounding at least 7.9 of its 8 s. Needs the PulseAudio server of scripts/test-env (make
# bench runs it there).
set -uo pipefail
build=${1:-build/release}
tests="$build/libs/tb-player/tb-player-playback-tests"
[ -x "$tests" ] || { echo "player-joint: $tests missing"; exit 1; }
runs=${TB_BENCH_RUNS:-3}
rc=0
for i in $(seq "$runs"); do
  out=$("$tests" --gtest_filter='Playback.ASineCutInTwo*:Playback.QueuedTracksFollowWithoutALongGap' 2>&1) || rc=1
  echo "$out" | sed -n 's/^\(joint of a sine .*\)$/run '"$i"': \1/p; s/^\(gap between queued tracks: .*\)$/run '"$i"': \1/p'
done | tee /tmp/tb-bench-joint.$$ || true
worst=$(sed -n 's/.*gap \([0-9.]*\) s.*/\1/p; s/.*queued tracks: \([0-9.]*\) s.*/\1/p' /tmp/tb-bench-joint.$$ | sort -n | tail -1)
least=$(sed -n 's/.*sound \([0-9.]*\) s of 8 s.*/\1/p' /tmp/tb-bench-joint.$$ | sort -n | head -1)
rm -f /tmp/tb-bench-joint.$$
echo "gap at a track joint (worst of $runs runs): ${worst:-not measured} s (target <= 0.1 s)"
echo "cut sine heard (least of $runs runs): ${least:-not measured} s of 8 s (target >= 7.9 s)"
[ -n "$worst" ] && [ -n "$least" ] || rc=1
exit $rc
