#!/usr/bin/env bash
# scripts/test-env on a machine whose user already has a login keyring (made here with a password the
# test run does not know): the keyring tests still pass, their keyring being the run's own, and the
# user's home is the same afterwards, file for file and byte for byte.
#   test_env_keeps_home.sh <source-dir> <keyring-test-binary>
set -uo pipefail
src=$1
tests=$2
work=$(mktemp -d /tmp/tb-home-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

home="$work/home"
mkdir -p "$home" && mkdir -m 0700 "$work/run"
# The outer test run's own settings must not leak into the runs below.
clean=(env -u TB_TEST_ENV -u TB_KEYRING -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME
       -u XDG_STATE_HOME -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u TAMBREL_TEST_HOOKS HOME="$home")

# The user's login keyring, holding one secret of theirs.
"${clean[@]}" XDG_RUNTIME_DIR="$work/run" dbus-run-session -- sh -c '
  printf "the-users-own-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  "$0" || exit 1
  printf kept | secret-tool store --label=own owner tb-home-test' "$src/scripts/wait-secret-service" || fail "could not make the user's keyring"
[ -f "$home/.local/share/keyrings/login.keyring" ] || fail "no login keyring was made in the home"

snapshot() {
  (cd "$home" && find . -printf '%p %y %s %m %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
before=$(snapshot)

"${clean[@]}" "$src/scripts/test-env" "$tests" --gtest_filter='Keyring.*' >"$work/run.log" 2>&1 ||
  { cat "$work/run.log"; fail "the keyring tests failed with a login keyring in the home"; }
grep -q '\[  PASSED  \]' "$work/run.log" || { cat "$work/run.log"; fail "no keyring test ran"; }

after=$(snapshot)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); fail "the test run changed the home"; }
echo "PASS: the keyring tests ran on a keyring of their own; the home is unchanged"
