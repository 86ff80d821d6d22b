#!/usr/bin/env bash
# The installed package as an unprivileged user would meet it. Run by package_test.sh as uid
# nobody inside a network namespace of its own (only lo, up), so port 80 is free.
#
# Usage: unprivileged.sh BINARY HELPER WORK DISPLAY SOURCE-DIR
#   1. --headless with no port configured serves / on port 80 through HELPER.
#   2. The tray program, started with GTK_MODULES naming a probe module, on a session bus from
#      dbus-launch that is not at $XDG_RUNTIME_DIR/bus: the probe finds no capability and may not
#      bind port 181; the tray item registers with a StatusNotifierWatcher on that bus; the
#      instance owns com.kelvaro.vantorel and a second start hands over and exits 0.
set -euo pipefail
binary="$1" helper="$2" work="$3" display="$4" source="$5"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${DBUS_SESSION_BUS_PID:-}" ]; then kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
# Waits (up to 10 s) until the command succeeds; fails with `what` after that.
wait_for() {
  local what="$1"; shift
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  fail "$what"
}
served() { curl -s --max-time 2 "http://127.0.0.1:$1/" | grep -q "Installed Profile"; }

export HOME="$work" XDG_CONFIG_HOME="$work/config" VANTOREL_LOG=stderr
export LSAN_OPTIONS="suppressions=$source/tests/sanitizers/lsan.supp"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus
mkdir -p "$XDG_CONFIG_HOME"

step "uid $(id -u): --headless serves port 80 through the helper"
"$binary" --headless >"$work/headless.log" 2>&1 &
app=$!
pids+=("$app")
wait_for "/ on port 80 was not served: $(cat "$work/headless.log")" served 80
grep -qF "port 80 bound by $helper" "$work/headless.log" ||
  { cat "$work/headless.log"; fail "the helper did not bind port 80"; }
grep -q "is not available" "$work/headless.log" && fail "a fallback port was used"
kill -TERM "$app"
wait "$app" || { cat "$work/headless.log"; fail "vantorel --headless did not end cleanly"; }
pids=()

step "the tray program on a session bus from dbus-launch, with a GTK module probing it"
runtime="$work/runtime"
mkdir -m 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime" DISPLAY="$display"
eval "$(dbus-launch --sh-syntax)"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "dbus-launch gave no bus"
[ ! -e "$runtime/bus" ] || fail "the bus must not be at \$XDG_RUNTIME_DIR/bus"
echo "session bus: $DBUS_SESSION_BUS_ADDRESS"
WATCHER_LOG="$work/watcher.log" /usr/bin/python3 "$source/tests/tray/watcher.py" &
pids+=($!)
wait_for "the StatusNotifierWatcher did not start" grep -q WATCHER_READY "$work/watcher.log"
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q "boolean true"
}

GTK_MODULES="$work/probe.so" VANTOREL_PROBE_OUT="$work/probe.out" "$binary" >"$work/tray.log" 2>&1 &
tray=$!
pids+=("$tray")
wait_for "the probe module was not loaded: $(cat "$work/tray.log")" test -s "$work/probe.out"
cat "$work/probe.out"
grep -qx 'CapEff:[[:space:]]*0*' "$work/probe.out" || fail "code in vantorel holds a capability"
grep -qx 'bind 181: Permission denied' "$work/probe.out" || fail "code in vantorel bound port 181"
wait_for "vantorel does not own com.kelvaro.vantorel: $(cat "$work/tray.log")" \
  owned com.kelvaro.vantorel
wait_for "no tray item registered: $(cat "$work/watcher.log")" grep -q REGISTERED "$work/watcher.log"
grep REGISTERED "$work/watcher.log"
wait_for "the tray instance does not serve port 80" served 80

"$binary" >"$work/second.log" 2>&1 || { cat "$work/second.log"; fail "a second start failed"; }
kill -0 "$tray" 2>/dev/null || fail "the first instance ended"
grep -q "Address already in use" "$work/second.log" && fail "the second start opened a server"
kill -TERM "$tray"
wait "$tray" || { cat "$work/tray.log"; fail "the tray instance did not end cleanly"; }
echo "tray item, single instance and port 80 on a bus from dbus-launch; no capability in GTK"
