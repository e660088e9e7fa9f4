#!/usr/bin/env bash
# Reads during a verification: p99 of GET /v1/api/status and GET
# /v1/api/regions (alternating, wrk) while the service verifies a 2 GiB
# download, against the same load without one, interleaved.
#
# All through the real binary: a real aria2c (with --continue, so a file
# already in the downloads directory completes at once), a loopback nginx
# for the file and its .md5. Each round adds a region whose file is a hard
# link of the 2 GiB file; the next read of the region list sees it complete
# and starts the verification, which the load then overlaps.
# Settings: ROUNDS (5), CONNECTIONS (8), RUN_SECONDS (2).
cd "$(dirname "$0")/.."
. bench/lib.sh

CONNECTIONS=${CONNECTIONS:-8}
RUN_SECONDS=${RUN_SECONDS:-2}

make_big_file
www=$BENCH_TMP/www
downloads=$BENCH_TMP/downloads
mkdir -p "$www" "$downloads"
web_port=$(free_port)

ARIA2_PORT=$(free_port)
start_aria2 "$ARIA2_PORT" "$downloads" --continue=true
svc_port=$(free_port)
DOWNLOADS_PATH=$downloads start_service "$svc_port" "$BENCH_TMP/service"
log=$BENCH_TMP/service/service.log
base=http://127.0.0.1:$svc_port/v1/api

cat >"$BENCH_TMP/reads.lua" <<'LUA'
-- wrk: GET /v1/api/status and GET /v1/api/regions in turn.
local paths = {"/v1/api/status", "/v1/api/regions"}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[i % 2 + 1])
end
LUA
load() { wrk_run -t1 -c"$CONNECTIONS" -d"${RUN_SECONDS}s" -s "$BENCH_TMP/reads.lua" "$base/status"; }

for i in $(seq 0 "$ROUNDS"); do
  ln "$BIG_FILE" "$www/r$i.osm.pbf"
  ln "$BIG_FILE" "$downloads/r$i.osm.pbf"
  printf '%s  r%s.osm.pbf\n' "$BIG_MD5" "$i" >"$www/r$i.osm.pbf.md5"
done
chmod -R a+rX "$www"
start_nginx "$web_port" "$www"
for _ in $(seq 100); do curl -sf "$base/downloads" >/dev/null && break; sleep 0.05; done

# Adds region r$1 and waits until aria2 holds its download as complete.
add_region() {
  curl -sf -X POST "$base/regions" -d "{\"region_id\":\"r$1\",\"name\":\"r$1\",\"name_en\":\"r$1\",\"planet_url\":\"http://127.0.0.1:$web_port/r$1.osm.pbf\"}" >/dev/null
  for _ in $(seq 200); do
    curl -sf "$base/downloads" | grep -q '"status":"complete"' && [ "$(curl -sf "$base/downloads" | grep -o '"status":"complete"' | wc -l)" -gt "$1" ] && return
    sleep 0.05
  done
  echo "region r$1 did not complete in aria2" >&2
  return 1
}
passed() { grep -c "MD5 verification passed" "$log" || true; }

# Round 0 warms up; rounds 1.. count.
: >"$BENCH_TMP/a"; : >"$BENCH_TMP/b"
overlapped=0
for i in $(seq 0 "$ROUNDS"); do
  add_region "$i"
  before=$(passed)
  curl -sf "$base/regions" >/dev/null  # sees it complete: the verification starts
  during=$(load)
  # The load counts only if the verification outlasted it.
  [ "$i" -gt 0 ] && [ "$(passed)" = "$before" ] && overlapped=$((overlapped + 1))
  for _ in $(seq 600); do [ "$(passed)" != "$before" ] && break; sleep 0.05; done
  alone=$(load)
  if [ "$i" -gt 0 ]; then
    echo "$during" >>"$BENCH_TMP/a"
    echo "$alone" >>"$BENCH_TMP/b"
  fi
done
grep -q "MD5 verification failed" "$log" && { echo "a verification failed:" >&2; grep MD5 "$log" >&2; exit 1; }
a=$(cut -d' ' -f2 "$BENCH_TMP/a" | median); b=$(cut -d' ' -f2 "$BENCH_TMP/b" | median)
errors=$(awk '{ s += $3 } END { print s + 0 }' "$BENCH_TMP/a" "$BENCH_TMP/b")
printf 'Reads p99: during a verification %s ms (%s), without %s ms (%s): %sx (%s errors; %s of %s loads inside a verification)\n' \
  "$a" "$(cut -d' ' -f2 "$BENCH_TMP/a" | spread)" "$b" "$(cut -d' ' -f2 "$BENCH_TMP/b" | spread)" \
  "$(ratio "$a" "$b")" "$errors" "$overlapped" "$ROUNDS"
