#!/usr/bin/env bash
# The real program in a real window: under an Xvfb of its own, `tambrel` opens a window titled "Tambrel"
# at 1440x900 and the embedded interface draws its shell into it, styled (a screenshot of the window is not
# one flat colour, and the sidebar is the style sheet's navy). With a second argument the screenshot is
# kept there as window.png. Then SIGTERM ends it cleanly.
#   window_shows_page.sh <tambrel binary> [screenshot folder]
set -uo pipefail
bin=$1
shots=${2:-}
work_name=tb-window-test
. "$(dirname "$0")/window_display.sh"

# A music folder in the settings, so the page shows the shell rather than the first-run screen.
mkdir -p "$work/data/Tambrel" "$work/music"
printf 'music_folders = ["%s"]\n' "$work/music" > "$work/data/Tambrel/config.toml"

"$bin" > "$work/app.log" 2>&1 &
app_pid=$!

win=""
for _ in $(seq 1 1200); do
  win=$(xdotool search --onlyvisible --name '^Tambrel$' 2>/dev/null | head -1)
  [ -n "$win" ] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; fail "tambrel ended before its window showed"; }
  sleep 0.05
done
[ -n "$win" ] || fail "no window titled Tambrel"

geom=$(xwininfo -id "$win")
w=$(awk '/Width:/ {print $2}' <<<"$geom"); h=$(awk '/Height:/ {print $2}' <<<"$geom")
[ "$w" = 1440 ] && [ "$h" = 900 ] || fail "window is ${w}x${h}, expected 1440x900"

# The page has drawn once the window holds more than a handful of colours (a blank view has one).
colours=0
for _ in $(seq 1 600); do
  import -window "$win" "$work/shot.png" 2>/dev/null
  colours=$(identify -format '%k' "$work/shot.png" 2>/dev/null || echo 0)
  [ "${colours:-0}" -gt 50 ] && break
  sleep 0.1
done
[ "${colours:-0}" -gt 50 ] || { cat "$work/app.log"; fail "the window looks blank ($colours colours)"; }
# The sidebar, 248 px wide on the left, is drawn in the style sheet's navy: dark, with more blue than red.
navy=0
for _ in $(seq 1 50); do
  import -window "$win" "$work/shot.png" 2>/dev/null
  rgb=$(convert "$work/shot.png" -crop 40x40+100+500 -resize 1x1\! -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info: 2>/dev/null)
  read -r r g b <<<"${rgb:-255 255 255}"
  if [ "$r" -lt 40 ] && [ "$g" -lt 50 ] && [ "$b" -lt 60 ] && [ "$b" -gt "$r" ]; then navy=1; break; fi
  sleep 0.1
done
# The kept screenshot waits until the page has settled (its version, fonts and pictures in): two shots in
# a row that do not differ, within a bound.
if [ -n "$shots" ]; then
  same=0
  for _ in $(seq 1 80); do
    sleep 0.25
    import -window "$win" "$work/next.png" 2>/dev/null || continue
    diff=$(compare -metric AE "$work/shot.png" "$work/next.png" null: 2>&1 || true)
    mv "$work/next.png" "$work/shot.png"
    if [ "$diff" = 0 ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 2 ] && break
  done
  mkdir -p "$shots" && cp "$work/shot.png" "$shots/window.png"
fi
[ "$navy" = 1 ] || { cat "$work/app.log"; fail "the sidebar is not the style sheet's navy (rgb $rgb)"; }
grep -q 'Asset `' "$work/app.log" && grep 'Asset `' "$work/app.log" | grep -qv 'fallback to index.html' \
  && { cat "$work/app.log"; fail "the page asked for assets that are not embedded"; }

kill -TERM "$app_pid"
wait "$app_pid"; rc=$?
app_pid=""
[ "$rc" = 0 ] || fail "tambrel exited with $rc after SIGTERM"
echo "window ${w}x${h}, page drawn with $colours colours, clean exit"
