# Sourced by the window scripts: a work folder, the clean-up of the display and the program, and an Xvfb
# of their own with DISPLAY set to it and the web view's environment. Set `work_name` first.
work=$(mktemp -d "/tmp/$work_name.XXXXXX")
xvfb_pid=""; app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

exec 3> >(cat > "$work/displayfd")
# -noreset: a server that resets when its last client leaves turns away a client connecting meanwhile.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
# Waits are bounded but generous: they end as soon as the thing is ready, and a loaded two-core machine
# can take many seconds to start a display or a web view.
for _ in $(seq 1 600); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
[ -s "$work/displayfd" ] || fail "Xvfb did not start"
export DISPLAY=":$(tr -d '\n' < "$work/displayfd")"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none XDG_DATA_HOME="$work/data" NO_COLOR=1
