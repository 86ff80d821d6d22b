#!/usr/bin/env bash
# Glass-to-glass latency: an X client changes the screen and the viewer page in a browser shows the
# change. Two contents: "full", the whole screen filled with a new colour every PERIOD (317 ms, not
# a multiple of the 50 ms frame interval), and "small", a 24x24 square on a white desk of text
# lines changing colour every SMALL_PERIOD (0.1027 s: about 10 Hz, and not a whole number of the
# browsers' 60 Hz frames or of the capture interval, so the changes fall at every point of both
# instead of always at the same one). Each is watched through the page's canvas (/updates) and
# through its image (/stream, the page's fallback, forced by answering /updates with 404) in the
# same run. Runs `vantorel --headless --share` on a 1920x1080 Xvfb at fps 20 and measures, in
# chromium and in Firefox ESR, with one viewer and with 20 more viewers reading the same endpoint
# (curl), the p50, p90 and max over CHANGES changes.
#
# By default the browser shows the page in a 1280x720 window on a second Xvfb and the change
# counts as shown when the eye (glass_to_glass_eye) reads it off that screen; SEEN_BY=page runs
# the browser headless and counts the animation frame whose picture element holds the change
# (bench/glass_to_glass/monitor.mjs says what that leaves out).
#
# Usage: bench/glass_to_glass.sh [BUILD_DIR]   (default build/release)
#   VANTOREL_BIN  the program to measure (default BUILD_DIR/vantorel), e.g. another build's
#   CHANGES       changes per run (default 60), PERIOD and SMALL_PERIOD seconds between them
#   BROWSERS      default "chromium firefox"; EXTRA_VIEWERS default "0 20";
#   CONTENTS      default "full small"; WATCH default "updates stream"
#   SEEN_BY       screen (default) or page; PAGE a file to serve as the viewer page instead
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
bin="${VANTOREL_BIN:-$build/vantorel}"
client="$build/bench/glass_to_glass_client"
changes="${CHANGES:-60}"
period="${PERIOD:-0.317}"
small_period="${SMALL_PERIOD:-0.1027}"
for needed in Xvfb curl node chromium firefox-esr python3; do
  command -v "$needed" >/dev/null || { echo "glass_to_glass: $needed is needed" >&2; exit 1; }
done
[ -x "$bin" ] && [ -x "$client" ] && [ -x "$build/bench/glass_to_glass_eye" ] || {
  echo "glass_to_glass: build first: cmake --build --preset release --target vantorel glass_to_glass_client glass_to_glass_eye" >&2
  exit 1
}
[ -d "$here/glass_to_glass/node_modules/puppeteer-core" ] ||
  (cd "$here/glass_to_glass" && npm install --no-audit --no-fund --silent)

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1920x1080x24 +extension RANDR -nolisten tcp -noreset \
  >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -1 "$work/display")"
eye=()
if [ "${SEEN_BY:-screen}" = screen ]; then
  exec 6>"$work/eye-display"
  Xvfb -displayfd 6 -screen 0 1280x720x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/eye-display" ] && break; sleep 0.05; done
  export EYE_DISPLAY=":$(head -1 "$work/eye-display")"
  eye=(--eye "$build/bench/glass_to_glass_eye")
fi
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/config/Vantorel"
echo "{\"port\": $port, \"hostname\": \"\", \"fps\": 20}" >"$work/config/Vantorel/config.json"
DISPLAY="$display" XDG_CONFIG_HOME="$work/config" VANTOREL_LOG=stderr \
  "$bin" --headless --share >"$work/vantorel.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/status" && break; sleep 0.1; done

echo "machine: $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg); $("$bin" --version 2>/dev/null | head -1); Xvfb 1920x1080, fps 20, $changes changes every $period s (small: $small_period s)"
for content in ${CONTENTS:-full small}; do
  case "$content" in
    full) shape=(--period "$period" --desk black --square 0) ;;
    small) shape=(--period "$small_period" --desk text --square 24) ;;
    *) echo "glass_to_glass: unknown content $content" >&2; exit 1 ;;
  esac
  for viewers in ${EXTRA_VIEWERS:-0 20}; do
    for watch in ${WATCH:-updates stream}; do
      readers=()
      for _ in $(seq "$viewers"); do
        curl -s -N -o /dev/null "http://127.0.0.1:$port/$watch" &
        readers+=($!)
      done
      for browser in ${BROWSERS:-chromium firefox}; do
        result="$(cd "$here/glass_to_glass" && DISPLAY="$display" node monitor.mjs \
          --browser "$browser" --url "http://127.0.0.1:$port/" --client "$client" \
          --changes "$changes" --watch "$watch" "${shape[@]}" "${eye[@]}" ${PAGE:+--page "$PAGE"} \
          2>>"${GLASS_LOG:-$work/browser.log}" | tail -1)"
        echo "$content viewers 1+$viewers $result"
      done
      for pid in "${readers[@]}"; do kill "$pid" 2>/dev/null || true; done
    done
  done
done
