#!/usr/bin/env bash
# HTTP serving against nginx: wrk with the same settings against the
# service and against nginx serving the very bytes the service answers,
# in interleaved short runs; prints the medians and their ratios.
#   POST /v1/api/overpass/init   GET /v1/api/continents   GET /
# Settings: CONNECTIONS (64), THREADS (2), RUN_SECONDS (3), ROUNDS (5).
cd "$(dirname "$0")/.."
. bench/lib.sh

CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
SECONDS_PER_RUN=${RUN_SECONDS:-3}

svc_port=$(free_port)
start_service "$svc_port" "$BENCH_TMP/service"

# nginx's tree: the service's own replies, byte for byte.
www=$BENCH_TMP/www
mkdir -p "$www/v1/api/overpass"
curl -sf -X POST "http://127.0.0.1:$svc_port/v1/api/overpass/init" -o "$www/v1/api/overpass/init"
curl -sf "http://127.0.0.1:$svc_port/v1/api/continents" -o "$www/v1/api/continents"
curl -sf "http://127.0.0.1:$svc_port/" -o "$www/index.html"
chmod -R a+rX "$www"
nginx_port=$(free_port)
start_nginx "$nginx_port" "$www"

run() {  # port method path
  local script=()
  [ "$2" = POST ] && script=(-s bench/post.lua)
  wrk_run -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "${script[@]}" "http://127.0.0.1:$1$3"
}

printf '%-30s %12s %12s %7s %10s %10s %7s %s\n' endpoint "req/s" "nginx req/s" ratio "p99 ms" "nginx p99" ratio errors
for target in "POST /v1/api/overpass/init" "GET /v1/api/continents" "GET /"; do
  read -r method path <<<"$target"
  run "$svc_port" "$method" "$path" >/dev/null  # warm-up
  run "$nginx_port" "$method" "$path" >/dev/null
  : >"$BENCH_TMP/a"; : >"$BENCH_TMP/b"
  for _ in $(seq "$ROUNDS"); do
    run "$svc_port" "$method" "$path" >>"$BENCH_TMP/a"
    run "$nginx_port" "$method" "$path" >>"$BENCH_TMP/b"
  done
  a_rps=$(cut -d' ' -f1 "$BENCH_TMP/a" | median); b_rps=$(cut -d' ' -f1 "$BENCH_TMP/b" | median)
  a_p99=$(cut -d' ' -f2 "$BENCH_TMP/a" | median); b_p99=$(cut -d' ' -f2 "$BENCH_TMP/b" | median)
  errors=$(awk '{ s += $3 } END { print s + 0 }' "$BENCH_TMP/a")
  printf '%-30s %12.0f %12.0f %6sx %10.2f %10.2f %6sx %s\n' "$target" "$a_rps" "$b_rps" \
    "$(ratio "$a_rps" "$b_rps")" "$a_p99" "$b_p99" "$(ratio "$a_p99" "$b_p99")" "$errors"
  echo "  service req/s $(cut -d' ' -f1 "$BENCH_TMP/a" | spread), nginx $(cut -d' ' -f1 "$BENCH_TMP/b" | spread)"
done
