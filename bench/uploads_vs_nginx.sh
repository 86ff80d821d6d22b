#!/usr/bin/env bash
# Upload throughput: 8 concurrent PUTs of 1 GiB each (256 MiB each when the file system has less
# than 16 GB free) to vantorel and, in the same run, to nginx (dav_methods PUT, one worker, default
# buffers, no fsync) on the same file system, plus one dd of the same total size with conv=fsync as
# the disk's own limit. Prints aggregate MB/s, the ratios, CPU-seconds per GiB and the server's
# peak resident memory. See bench/README.md.
#
# Environment: VANTOREL_BIN (default build/release/vantorel, built when missing), BENCH_DIR (a
# scratch folder on the file system to measure; default build/bench-uploads), UPLOADS (default 8).
set -euo pipefail

cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
BIN=${VANTOREL_BIN:-$SOURCE_DIR/build/release/vantorel}
WORK=${BENCH_DIR:-$SOURCE_DIR/build/bench-uploads}
UPLOADS=${UPLOADS:-8}

if [[ ! -x $BIN ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target vantorel -j6 >/dev/null
fi
command -v nginx >/dev/null || { echo "nginx is missing (scripts/bootstrap installs it)" >&2; exit 1; }

rm -rf "$WORK"
mkdir -p "$WORK"
free_kb=$(df -Pk "$WORK" | awk 'NR==2 {print $4}')
SIZE_MB=1024
if (( free_kb < 16 * 1000 * 1000 )); then SIZE_MB=256; fi
TOTAL_BYTES=$(( UPLOADS * SIZE_MB * 1048576 ))
TICKS=$(getconf CLK_TCK)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# One source file, random so that nothing compresses, read from the page cache by every client.
SRC=$WORK/source.jpg
dd if=/dev/urandom of="$SRC" bs=1M count=$SIZE_MB status=none
cat "$SRC" >/dev/null

# run_puts NAME PID URL_PREFIX: the PUTs in parallel against the server process PID.
run_puts() {
  local name=$1 pid=$2 prefix=$3
  sync
  local cpu0 rss0 t0 t1 cpu1 hwm
  cpu0=$(cpu_ticks "$pid")
  rss0=$(status_kb "$pid" VmRSS)
  t0=$(now)
  local codes=()
  for i in $(seq 1 "$UPLOADS"); do
    # Each from its own loopback address, as from its own device: one address may run only 4.
    curl -sS -o /dev/null -w '%{http_code}\n' --interface "127.0.0.$((i + 1))" -T "$SRC" \
      "$prefix/photo$i.jpg" >"$WORK/$name.code$i" &
  done
  wait
  t1=$(now)
  cpu1=$(cpu_ticks "$pid")
  hwm=$(status_kb "$pid" VmHWM)
  for i in $(seq 1 "$UPLOADS"); do codes+=("$(cat "$WORK/$name.code$i")"); done
  local mbps cpu_per_gib
  mbps=$(awk -v b=$TOTAL_BYTES -v a="$t0" -v z="$t1" 'BEGIN {printf "%.0f", b / 1e6 / (z - a)}')
  cpu_per_gib=$(awk -v c=$((cpu1 - cpu0)) -v t="$TICKS" -v b=$TOTAL_BYTES \
    'BEGIN {printf "%.2f", (c / t) / (b / 1073741824)}')
  echo "$name $mbps $cpu_per_gib $hwm $((hwm - rss0)) ${codes[*]}"
}

# --- vantorel: headless, uploads open at launch, flat layout into $WORK/ours.
OURS_PORT=$(free_port)
export XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_HOME/Vantorel" "$WORK/ours"
printf '{"port": %s}\n' "$OURS_PORT" >"$XDG_CONFIG_HOME/Vantorel/config.json"
printf '{"uploadFolder": "%s"}\n' "$WORK/ours" >"$XDG_CONFIG_HOME/Vantorel/preferences.json"
"$BIN" --headless --uploads >"$WORK/ours.log" 2>&1 &
OURS_PID=$!
trap 'kill $OURS_PID 2>/dev/null || true; [[ -f $WORK/nginx/nginx.pid ]] && kill "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null || true' EXIT
wait_port "$OURS_PORT"
OURS=$(run_puts vantorel "$OURS_PID" "http://127.0.0.1:$OURS_PORT/upload/Bench")
kill $OURS_PID; wait $OURS_PID 2>/dev/null || true
ours_files=$(find "$WORK/ours" -name 'Bench-photo*.jpg' -size "${SIZE_MB}M" | wc -l)
rm -rf "$WORK/ours"; sync

# --- nginx: one worker, PUT through the DAV module, body buffers on the same file system.
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/root" "$WORK/nginx/body"
cat >"$WORK/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon on;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/root;
    location / { dav_methods PUT; }
  }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx"
wait_port "$NGINX_PORT"
NGINX_WORKER=$(pgrep -P "$(cat "$WORK/nginx/nginx.pid")" | head -1)
NGINX=$(run_puts nginx "$NGINX_WORKER" "http://127.0.0.1:$NGINX_PORT")
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -s stop
rm -rf "$WORK/nginx/root"; sync

# --- dd: the same number of bytes, flushed to stable storage before it ends.
t0=$(now)
dd if=/dev/zero of="$WORK/dd.bin" bs=1M count=$(( UPLOADS * SIZE_MB )) conv=fsync status=none
t1=$(now)
DD_MBPS=$(awk -v b=$TOTAL_BYTES -v a="$t0" -v z="$t1" 'BEGIN {printf "%.0f", b / 1e6 / (z - a)}')
rm -f "$WORK/dd.bin" "$SRC"

read -r _ OURS_MBPS OURS_CPU OURS_HWM OURS_GROWTH OURS_CODES <<<"$OURS"
read -r _ NGINX_MBPS NGINX_CPU NGINX_HWM NGINX_GROWTH NGINX_CODES <<<"$NGINX"
echo "machine: $(nproc) cores; $UPLOADS concurrent PUTs of $SIZE_MB MiB on $(df -P "$WORK" | awk 'NR==2 {print $1}')"
printf '%-9s %8s %10s %14s %16s  %s\n' "" "MB/s" "CPU-s/GiB" "peak RSS MiB" "RSS growth MiB" "replies"
printf '%-9s %8s %10s %14s %16s  %s (%s whole files)\n' vantorel "$OURS_MBPS" "$OURS_CPU" \
  "$(mib "$OURS_HWM")" "$(mib "$OURS_GROWTH")" "$OURS_CODES" "$ours_files"
printf '%-9s %8s %10s %14s %16s  %s\n' nginx "$NGINX_MBPS" "$NGINX_CPU" \
  "$(mib "$NGINX_HWM")" "$(mib "$NGINX_GROWTH")" "$NGINX_CODES"
printf '%-9s %8s\n' "dd fsync" "$DD_MBPS"
awk -v o="$OURS_MBPS" -v n="$NGINX_MBPS" -v d="$DD_MBPS" \
  'BEGIN {printf "vantorel/nginx %.2f   vantorel/dd %.2f   nginx/dd %.2f\n", o / n, o / d, n / d}'
