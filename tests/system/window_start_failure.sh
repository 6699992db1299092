#!/usr/bin/env bash
# A settings file the program cannot read, in the real window: under an Xvfb of its own, `tambrel` shows a
# dialog "Tambrel cannot start" that names the file and the line and column of the fault, leaves the file
# as it was, and ends with a non-zero code once the dialog is closed. With a second argument the
# screenshot is kept there as window-start-failure.png.
#   window_start_failure.sh <tambrel binary> [screenshot folder]
set -uo pipefail
bin=$1
shots=${2:-}
work_name=tb-window-fail
. "$(dirname "$0")/window_display.sh"

# Line 3 opens a string it never closes.
config="$work/data/Tambrel/config.toml"
mkdir -p "$work/data/Tambrel"
printf 'music_folders = []\n\n[organize]\npattern = "%%artist%%/%%title%%\n' > "$config"
cp "$config" "$work/config.before"

"$bin" > "$work/app.log" 2>&1 &
app_pid=$!

win=""
for _ in $(seq 1 1200); do
  win=$(xdotool search --onlyvisible --name '^Tambrel cannot start$' 2>/dev/null | head -1)
  [ -n "$win" ] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; fail "tambrel ended without showing why"; }
  sleep 0.05
done
[ -n "$win" ] || { cat "$work/app.log"; fail "no dialog titled 'Tambrel cannot start'"; }
# The main window never showed.
[ -z "$(xdotool search --onlyvisible --name '^Tambrel$' 2>/dev/null)" ] || fail "the main window showed"

# The dialog has drawn once two shots in a row do not differ (its text is in), within a bound.
import -window "$win" "$work/shot.png" 2>/dev/null
same=0
for _ in $(seq 1 80); do
  sleep 0.2
  import -window "$win" "$work/next.png" 2>/dev/null || continue
  diff=$(compare -metric AE "$work/shot.png" "$work/next.png" null: 2>&1 || true)
  mv "$work/next.png" "$work/shot.png"
  if [ "$diff" = 0 ]; then same=$((same + 1)); else same=0; fi
  [ "$same" -ge 2 ] && break
done
[ -n "$shots" ] && mkdir -p "$shots" && cp "$work/shot.png" "$shots/window-start-failure.png"

# What the dialog says is what standard error says: the file, and where in it.
grep -q "Failed to setup app: error encountered during setup hook: parsing config file: the settings file $config cannot be used: .* at line 4 column [0-9]*" "$work/app.log" \
  || { cat "$work/app.log"; fail "the reason does not name the file, line and column"; }
grep -q 'showing why the program cannot start' "$work/app.log" || fail "no dialog was shown"
colours=$(identify -format '%k' "$work/shot.png" 2>/dev/null || echo 0)
[ "${colours:-0}" -gt 20 ] || fail "the dialog looks blank ($colours colours)"

# Closed with its button (a click on "Close", along the dialog's foot): the program ends, not zero, and
# the file is as it was.
geom=$(xwininfo -id "$win")
w=$(awk '/Width:/ {print $2}' <<<"$geom"); h=$(awk '/Height:/ {print $2}' <<<"$geom")
xdotool mousemove --window "$win" $((w / 2)) $((h - 18)) click 1
for _ in $(seq 1 200); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$app_pid" 2>/dev/null && fail "tambrel still runs after its dialog was closed"
wait "$app_pid"; rc=$?
app_pid=""
[ "$rc" != 0 ] || fail "tambrel exited with 0 after a failed start"
cmp -s "$config" "$work/config.before" || fail "the settings file was changed"
echo "dialog shown with the file, line and column; exit $rc; the file kept"
