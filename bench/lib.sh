# Shared helpers of the benchmark scripts: scratch space, loopback ports,
# the peers (nginx, aria2c, the service), wrk runs and medians.
# Sourced, not run. Every process started here is stopped by PID on exit.

set -euo pipefail

BUILD=${BUILD:-build}
ROUNDS=${ROUNDS:-5}          # interleaved A/B rounds per comparison
BIN=${BIN:-$BUILD/mapkeeper}
TOOLS=$BUILD/bench

BENCH_TMP=$(mktemp -d /tmp/mapkeeper-bench-XXXXXX)
chmod 755 "$BENCH_TMP"  # nginx workers run as nobody when started by root
BENCH_PIDS=()

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

# Waits up to 10 s for 127.0.0.1:$1 to accept connections.
wait_port() {
  local i
  for i in $(seq 1000); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# Median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# "min..max" of the numbers on standard input.
spread() {
  sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s..%s", lo, hi }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# Resident set size of process $1 in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Peers ----------------------------------------------------------------------

# Starts nginx in the foreground on port $1 serving directory $2; echoes its PID.
# The configuration is Debian's defaults a new user keeps (a worker per core,
# sendfile) without the access log; POST to a file answers the file (the
# service answers POST /v1/api/overpass/init), everything under /v1/api/
# is JSON.
start_nginx() {
  local port=$1 root=$2 dir
  dir=$(mktemp -d "$BENCH_TMP/nginx-XXXX")
  chmod 755 "$dir"
  mkdir -p "$dir/tmp"
  sed -e "s|@PREFIX@|$dir|g" -e "s|@ROOT@|$root|g" -e "s|@PORT@|$port|g" \
    bench/nginx.conf.in > "$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  local pid=$!
  BENCH_PIDS+=("$pid")
  wait_port "$port"
  NGINX_PID=$pid
}

# Starts aria2c with its RPC on port $1, downloads into $2.
start_aria2() {
  local port=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY \
    aria2c --no-conf=true --enable-rpc=true --rpc-listen-all=false --rpc-listen-port="$port" \
      --rpc-secret=bench --dir="$dir" --enable-dht=false --enable-dht6=false \
      --bt-enable-lpd=false --enable-peer-exchange=false --follow-torrent=false \
      --follow-metalink=false --file-allocation=none --auto-save-interval=0 --quiet=true "$@" &
  ARIA2_PID=$!
  BENCH_PIDS+=("$ARIA2_PID")
  wait_port "$port"
}

# Starts the service on port $1 with its directories under $2; every peer
# is on loopback (ARIA2_PORT, OVERPASS_PORT: a closed port unless set).
start_service() {
  local port=$1 dir=$2 closed
  closed=$(free_port)
  mkdir -p "$dir/db" "$dir/downloads"
  env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY \
    LISTEN_ADDR="127.0.0.1:$port" \
    ARIA2_RPC_URL="ws://127.0.0.1:${ARIA2_PORT:-$closed}/jsonrpc" ARIA2_RPC_SECRET=bench \
    OVERPASS_API_URL="http://127.0.0.1:${OVERPASS_PORT:-$closed}" \
    SUPERVISORD_URL="http://127.0.0.1:$closed/RPC2" \
    EXTRACT_SERVER_URL="http://127.0.0.1:$closed/" PLANET_SERVER_URL="http://127.0.0.1:$closed" \
    OVERPASS_DB_PATH="${DB_PATH:-$dir/db}" OVERPASS_DOWNLOADS_PATH="${DOWNLOADS_PATH:-$dir/downloads}" \
    "$BIN" 2>>"$dir/service.log" &
  SERVICE_PID=$!
  BENCH_PIDS+=("$SERVICE_PID")
  wait_port "$port"
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# wrk ------------------------------------------------------------------------

# Runs wrk with the given arguments and prints "rps p99_ms errors".
wrk_run() {
  wrk --latency "$@" 2>&1 | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000;
      if (v ~ /ms$/) return v + 0;
      if (v ~ /s$/) return v * 1000;
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    / 99%/ { p99 = ms($2) }
    /Non-2xx or 3xx/ { err += $5 }
    /Socket errors:/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    END { printf "%s %.3f %d\n", rps, p99, err }'
}

# Data kept between runs under the build directory -----------------------------

BENCH_DATA=$BUILD/bench-data

# A 2 GiB file of random bytes and its MD5 ("$BIG_FILE", "$BIG_MD5").
make_big_file() {
  mkdir -p "$BENCH_DATA"
  BIG_FILE=$(realpath "$BENCH_DATA")/big.bin
  if [ ! -s "$BIG_FILE.md5" ] || [ "$(stat -c %s "$BIG_FILE" 2>/dev/null)" != 2147483648 ]; then
    echo "writing a 2 GiB file ..." >&2
    head -c 2G /dev/urandom >"$BIG_FILE.tmp" && mv "$BIG_FILE.tmp" "$BIG_FILE"
    md5sum "$BIG_FILE" | cut -d' ' -f1 >"$BIG_FILE.md5"
  fi
  BIG_MD5=$(cat "$BIG_FILE.md5")
}

# Milliseconds the command takes, its output discarded; fails with it.
time_ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
