#!/usr/bin/env bash
# Memory and start-up.
#   RSS of the service idle with aria2 connected, then after REQUESTS
#   requests (1,000,000) of the console's mix, and after as many again: the
#   second figure must not grow beyond noise.
#   Time from exec to the first 200 on POST /v1/api/overpass/init, against
#   nginx's start to its first 200 on the same request, interleaved.
# Settings: REQUESTS (1000000), STARTS (11), CONNECTIONS (64).
cd "$(dirname "$0")/.."
. bench/lib.sh

REQUESTS=${REQUESTS:-1000000}
STARTS=${STARTS:-11}
CONNECTIONS=${CONNECTIONS:-64}

ARIA2_PORT=$(free_port)
start_aria2 "$ARIA2_PORT" "$BENCH_TMP/downloads"
svc_port=$(free_port)
start_service "$svc_port" "$BENCH_TMP/service"
base=http://127.0.0.1:$svc_port
for _ in $(seq 100); do curl -sf "$base/v1/api/downloads" >/dev/null && break; sleep 0.05; done
sleep 1
idle=$(rss_kib "$SERVICE_PID")

# The console's mix: the page, the fixed replies, and the reads that ask aria2.
cat >"$BENCH_TMP/mix.lua" <<'LUA'
-- wrk: the console's requests in turn (formatted once wrk has set Host).
local requests
local i = 0
init = function()
  requests = {
    wrk.format("GET", "/"),
    wrk.format("POST", "/v1/api/overpass/init"),
    wrk.format("GET", "/v1/api/continents"),
    wrk.format("GET", "/v1/api/regions"),
    wrk.format("GET", "/v1/api/downloads"),
    wrk.format("GET", "/v1/api/overpass/status"),
  }
end
request = function()
  i = i + 1
  return requests[i % #requests + 1]
end
LUA
# Runs wrk until $1 requests were answered; prints the errors.
load() {
  local done=0 errors=0 out
  while [ "$done" -lt "$1" ]; do
    out=$(wrk -t2 -c"$CONNECTIONS" -d10s -s "$BENCH_TMP/mix.lua" "$base/" 2>&1)
    done=$((done + $(awk '/requests in/ { print $1 }' <<<"$out")))
    errors=$((errors + $(awk '/Non-2xx/ { s += $5 } /Socket errors:/ { gsub(",", ""); s += $4 + $6 + $8 + $10 } END { print s + 0 }' <<<"$out")))
  done
  echo "$errors"
}
e1=$(load "$REQUESTS"); sleep 1; loaded=$(rss_kib "$SERVICE_PID")
e2=$(load "$REQUESTS"); sleep 1; again=$(rss_kib "$SERVICE_PID")
printf 'RSS: idle %.1f MiB, after %s requests %.1f MiB, after %s more %.1f MiB (errors: %s, %s)\n' \
  "$(awk -v k="$idle" 'BEGIN { print k / 1024 }')" "$REQUESTS" "$(awk -v k="$loaded" 'BEGIN { print k / 1024 }')" \
  "$REQUESTS" "$(awk -v k="$again" 'BEGIN { print k / 1024 }')" "$e1" "$e2"
stop_pid "$SERVICE_PID"

# Start-up: both answer the same request from the same bytes.
www=$BENCH_TMP/www
mkdir -p "$www/v1/api/overpass"
printf '{"status":"ok"}\n' >"$www/v1/api/overpass/init"
chmod -R a+rX "$www"
nginx_port=$(free_port)
start_nginx "$nginx_port" "$www"
stop_pid "$NGINX_PID"
nginx_conf=$(ls -d "$BENCH_TMP"/nginx-*)/nginx.conf
closed=$(free_port)
svc_env=(env LISTEN_ADDR="127.0.0.1:$svc_port" ARIA2_RPC_URL="ws://127.0.0.1:$ARIA2_PORT/jsonrpc"
  ARIA2_RPC_SECRET=bench OVERPASS_API_URL="http://127.0.0.1:$closed"
  SUPERVISORD_URL="http://127.0.0.1:$closed/RPC2" EXTRACT_SERVER_URL="http://127.0.0.1:$closed/"
  PLANET_SERVER_URL="http://127.0.0.1:$closed" OVERPASS_DB_PATH="$BENCH_TMP/service/db"
  OVERPASS_DOWNLOADS_PATH="$BENCH_TMP/service/downloads")
: >"$BENCH_TMP/a"; : >"$BENCH_TMP/b"
for i in $(seq 0 "$STARTS"); do
  a=$("$TOOLS/startup_probe" "$svc_port" POST /v1/api/overpass/init -- "${svc_env[@]}" "$BIN" 2>>"$BENCH_TMP/startup.log")
  b=$("$TOOLS/startup_probe" "$nginx_port" POST /v1/api/overpass/init -- nginx -p "$(dirname "$nginx_conf")" -c "$nginx_conf" -e "$BENCH_TMP/nginx-error.log")
  if [ "$i" -gt 0 ]; then echo "$a" >>"$BENCH_TMP/a"; echo "$b" >>"$BENCH_TMP/b"; fi
done
a=$(median <"$BENCH_TMP/a"); b=$(median <"$BENCH_TMP/b")
printf 'Start-up to first 200: service %s ms (%s), nginx %s ms (%s): %sx\n' \
  "$a" "$(spread <"$BENCH_TMP/a")" "$b" "$(spread <"$BENCH_TMP/b")" "$(ratio "$a" "$b")"
