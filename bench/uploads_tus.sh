#!/usr/bin/env bash
# Resumable uploads against one-shot PUTs: 8 concurrent uploads of 1 GiB each (256 MiB each when
# the file system has less than 16 GB free) to `vantorel --headless --uploads`, first as
# `curl -T` PUTs (as bench/uploads_vs_nginx.sh sends them), then through the resumable endpoint:
# one POST (creation) and one PATCH of the whole file per upload. Prints both runs' aggregate
# MB/s, the server's CPU-seconds per GiB received, its peak resident memory, the replies, and the
# ratio of CPU per GiB (resumable / PUT). See bench/README.md.
#
# Environment: VANTOREL_BIN (default build/release/vantorel, built when missing), BENCH_DIR (a
# scratch folder on the file system to measure; default build/bench-uploads-tus), UPLOADS
# (default 8), RUNS (alternating PUT and resumable rounds, default 1).
set -euo pipefail

cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
BIN=${VANTOREL_BIN:-$SOURCE_DIR/build/release/vantorel}
WORK=${BENCH_DIR:-$SOURCE_DIR/build/bench-uploads-tus}
UPLOADS=${UPLOADS:-8}
RUNS=${RUNS:-1}

if [[ ! -x $BIN ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target vantorel -j6 >/dev/null
fi

rm -rf "$WORK"
mkdir -p "$WORK"
free_kb=$(df -Pk "$WORK" | awk 'NR==2 {print $4}')
SIZE_MB=1024
if (( free_kb < 16 * 1000 * 1000 )); then SIZE_MB=256; fi
SIZE_BYTES=$(( SIZE_MB * 1048576 ))
TOTAL_BYTES=$(( UPLOADS * SIZE_BYTES ))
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

PORT=$(free_port)
BASE=http://127.0.0.1:$PORT
export XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_HOME/Vantorel" "$WORK/ours"
printf '{"port": %s}\n' "$PORT" >"$XDG_CONFIG_HOME/Vantorel/config.json"
printf '{"uploadFolder": "%s"}\n' "$WORK/ours" >"$XDG_CONFIG_HOME/Vantorel/preferences.json"
"$BIN" --headless --uploads >"$WORK/ours.log" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null || true' EXIT
wait_port "$PORT"

# One resumable upload of the source from loopback address $2 as photo name $1: the POST, then
# one PATCH of the whole file. Prints the PATCH's status.
tus_upload() {
  local name=$1 address=$2 metadata location
  metadata="participant $(printf Bench | base64),filename $(printf '%s' "$name" | base64)"
  location=$(curl -sS -o /dev/null -D - --interface "$address" -X POST -H 'Tus-Resumable: 1.0.0' \
    -H "Upload-Length: $SIZE_BYTES" -H "Upload-Metadata: $metadata" "$BASE/upload/files" |
    tr -d '\r' | awk 'tolower($1) == "location:" {print $2}')
  curl -sS -o /dev/null -w '%{http_code}\n' --interface "$address" -X PATCH \
    -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: 0' \
    -H 'Content-Type: application/offset+octet-stream' -T "$SRC" "$BASE$location"
}

# run KIND ROUND: the uploads in parallel, each from its own loopback address (one address may
# run only 4 at once). Prints "KIND MB/s CPU-s/GiB replies".
run() {
  local kind=$1 round=$2
  sync
  local cpu0 t0 t1 cpu1
  cpu0=$(cpu_ticks "$PID")
  t0=$(now)
  for i in $(seq 1 "$UPLOADS"); do
    local name="$kind$round-photo$i.jpg" address="127.0.0.$((i + 1))"
    if [[ $kind == put ]]; then
      curl -sS -o /dev/null -w '%{http_code}\n' --interface "$address" -T "$SRC" \
        "$BASE/upload/Bench/$name" >"$WORK/$kind.code$i" &
    else
      tus_upload "$name" "$address" >"$WORK/$kind.code$i" &
    fi
  done
  wait
  t1=$(now)
  cpu1=$(cpu_ticks "$PID")
  local codes=()
  for i in $(seq 1 "$UPLOADS"); do codes+=("$(cat "$WORK/$kind.code$i")"); done
  local whole
  whole=$(find "$WORK/ours" -name "Bench-$kind$round-photo*.jpg" -size "${SIZE_MB}M" | wc -l)
  rm -f "$WORK/ours/Bench-$kind$round-"*; sync
  awk -v k="$kind" -v b=$TOTAL_BYTES -v a="$t0" -v z="$t1" -v c=$((cpu1 - cpu0)) -v t="$TICKS" \
    -v r="${codes[*]}" -v w="$whole" \
    'BEGIN {printf "%s %.0f %.3f %s (%d whole files)\n", k, b / 1e6 / (z - a), (c / t) / (b / 1073741824), r, w}'
}

echo "machine: $(nproc) cores; $UPLOADS concurrent uploads of $SIZE_MB MiB on $(df -P "$WORK" | awk 'NR==2 {print $1}')"
printf '%-10s %8s %10s  %s\n' "" "MB/s" "CPU-s/GiB" "replies"
put_cpu=0
tus_cpu=0
for round in $(seq 1 "$RUNS"); do
  read -r _ mbps cpu rest <<<"$(run put "$round")"
  printf '%-10s %8s %10s  %s\n' PUT "$mbps" "$cpu" "$rest"
  put_cpu=$(awk -v a="$put_cpu" -v b="$cpu" 'BEGIN {print a + b}')
  read -r _ mbps cpu rest <<<"$(run tus "$round")"
  printf '%-10s %8s %10s  %s\n' resumable "$mbps" "$cpu" "$rest"
  tus_cpu=$(awk -v a="$tus_cpu" -v b="$cpu" 'BEGIN {print a + b}')
done
echo "peak RSS $(mib "$(status_kb "$PID" VmHWM)") MiB"
awk -v p="$put_cpu" -v t="$tus_cpu" 'BEGIN {printf "CPU per GiB, resumable / PUT: %.2f\n", t / p}'
rm -f "$SRC"
