#!/usr/bin/env bash
# Bytes delivered per server CPU-second: our stream fan-out against nginx serving the same
# 150,000-byte file to wrk with the same number of connections, with and without sendfile, in one
# run. nginx runs as a single process (master_process off: one worker).
#
# Usage: bench/stream_vs_nginx.sh [BUILD_DIR] [SECONDS]   (default build/release, 10 s)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
seconds="${2:-10}"
viewers=256
frame_bytes=150000
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/bootstrap" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
head -c "$frame_bytes" /dev/urandom > "$work/frame.bin"
cat > "$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("wrk_bytes %d\nwrk_requests %d\n", summary.bytes, summary.requests))
end
LUA
ticks="$(getconf CLK_TCK)"

echo "== ours: $viewers viewers, 20 fps, $frame_bytes-byte frames"
ours="$("$build/bench/stream_fanout" --viewers "$viewers" --fps 20 --frame-bytes "$frame_bytes" \
  --seconds "$seconds" 2>/dev/null)"
echo "$ours"
ours_rate="$(sed -n 's/^result ours_bytes_per_cpu_second=//p' <<<"$ours")"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_nginx() {
  local mode="$1" port
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile $mode;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$port; root $work; }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  local pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/frame.bin" && break; sleep 0.05; done
  local before after out bytes cpu
  before="$(cpu_ticks "$pid")"
  out="$(wrk -t4 -c"$viewers" -d"${seconds}s" -s "$work/report.lua" "http://127.0.0.1:$port/frame.bin")"
  after="$(cpu_ticks "$pid")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  bytes="$(sed -n 's/^wrk_bytes //p' <<<"$out")"
  cpu="$(awk -v a="$after" -v b="$before" -v t="$ticks" 'BEGIN{printf "%.3f", (a-b)/t}')"
  echo "== nginx sendfile $mode: $viewers connections, $seconds s"
  echo "figure nginx_cpu_s=$cpu delivered_bytes=$bytes"
  awk -v b="$bytes" -v c="$cpu" 'BEGIN{printf "figure nginx_bytes_per_cpu_second=%.0f (%.2f GB/s)\n", b/c, b/c/1e9}'
  awk -v b="$bytes" -v c="$cpu" 'BEGIN{printf "%.0f\n", b/c}' > "$work/rate.$mode"
}

run_nginx on
run_nginx off
with="$(cat "$work/rate.on")"
without="$(cat "$work/rate.off")"
echo "== ratio"
awk -v o="$ours_rate" -v w="$with" -v n="$without" 'BEGIN{
  printf "ratio ours/nginx_sendfile=%.2f ours/nginx_no_sendfile=%.2f\n", o/w, o/n }'
