#!/usr/bin/env bash
# aria2 overhead: GET /v1/api/downloads with 100 waiting and 100 stopped
# downloads in a real aria2c, against the same three calls (tellActive,
# tellWaiting [0,100], tellStopped [0,100]) sent straight to aria2 over one
# WebSocket by a minimal client; both one round at a time over one kept-alive
# connection, taking turns round by round (tools/rpc_rounds). Settings:
# ROUNDS (9 runs), CALLS (100 rounds of each side per run).
cd "$(dirname "$0")/.."
ROUNDS=${ROUNDS:-9}
. bench/lib.sh

CALLS=${CALLS:-100}

# A file server: 404s end as stopped downloads, /slow/ keeps one active.
www=$BENCH_TMP/www
mkdir -p "$www"
truncate -s 1G "$www/large.bin"
chmod -R a+rX "$www"
web_port=$(free_port)
start_nginx "$web_port" "$www"

ARIA2_PORT=$(free_port)
start_aria2 "$ARIA2_PORT" "$BENCH_TMP/downloads" --max-concurrent-downloads=1
svc_port=$(free_port)
start_service "$svc_port" "$BENCH_TMP/service"
api=http://127.0.0.1:$svc_port/v1/api/downloads

add() { curl -sf -X POST "$api" -d "{\"url\":\"$1\"}" >/dev/null; }
count() { curl -sf "$api" | grep -o "\"status\":\"$1\"" | wc -l; }

# Let the connection to aria2 come up.
for _ in $(seq 100); do curl -sf "$api" >/dev/null && break; sleep 0.05; done
for i in $(seq 100); do add "http://127.0.0.1:$web_port/missing-$i.bin"; done
for _ in $(seq 200); do [ "$(count error)" -ge 100 ] && break; sleep 0.05; done
for i in $(seq 101); do add "http://127.0.0.1:$web_port/slow/large.bin?$i"; done
echo "aria2 holds: $(count active) active, $(count waiting) waiting, $(count error) stopped" >&2

# Each run takes CALLS turns of each side, one round at a time; the first
# run warms both up and is not counted.
"$TOOLS/rpc_rounds" "$svc_port" /v1/api/downloads "$ARIA2_PORT" bench "$CALLS" >/dev/null
: >"$BENCH_TMP/runs"
for _ in $(seq "$ROUNDS"); do
  "$TOOLS/rpc_rounds" "$svc_port" /v1/api/downloads "$ARIA2_PORT" bench "$CALLS" >>"$BENCH_TMP/runs"
done
cut -d' ' -f1 "$BENCH_TMP/runs" >"$BENCH_TMP/a"
cut -d' ' -f2 "$BENCH_TMP/runs" >"$BENCH_TMP/b"
cut -d' ' -f3 "$BENCH_TMP/runs" >"$BENCH_TMP/r"
# aria2 itself switches between a fast and a slow pace from one moment to
# the next (1.5 ms against 2.5 ms a round here); the two rounds of a pair
# see one pace, so the ratio is taken pair by pair (the median of each run's
# pairs, then the median of the runs); the sides' own medians may come from
# runs of different paces.
printf 'Download list: %sx straight to aria2, pair by pair (runs: %s); service %s ms (%s), straight %s ms (%s)\n' \
  "$(median <"$BENCH_TMP/r")" "$(spread <"$BENCH_TMP/r")" \
  "$(median <"$BENCH_TMP/a")" "$(spread <"$BENCH_TMP/a")" \
  "$(median <"$BENCH_TMP/b")" "$(spread <"$BENCH_TMP/b")"
