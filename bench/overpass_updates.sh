#!/usr/bin/env bash
# Applying a region's daily changes with the real Overpass API, in
# containers of the Overpass image (named bench-updates-*):
# - one day's change (about 2% of the nodes moved, points of interest and
#   roads retagged, deleted and added, spread at random) applied through the
#   dispatcher (update_from_dir --flush-size=0 --meta, as the updater runs
#   it) to a region of NODES (200,000) nodes and to one ten times larger
#   that holds the first one's objects and nine more areas like it; goal:
#   at most 1.5x as long;
# - a week of such changes in one transaction, as the updater batches them,
#   against a re-import of the week's last extract with the loader's
#   options (osmium cat | update_database --meta --flush-size=1 ...); and
#   the same week applied to the larger region against a re-import of that
#   region's extract (of day 0: the week adds under 1% to it);
# - a client querying the dispatcher (osm3s_query) without pause during
#   every apply: its queries and failures; goal: none failed;
# - the lag from the publication of a change to the first answer with it
#   (the interpreter polled every 100 ms over HTTP): the image's region
#   loader serving the small region with OVERPASS_UPDATE_INTERVAL=10 and
#   following an updates directory that an nginx container serves in its
#   network namespace; each change is published right after one of the
#   loader's looks at the directory, the longest wait; expected at most
#   the interval plus the time of one apply.
# Times of the Overpass programs are taken inside the container. Each of
# ROUNDS (3) rounds runs both sides of each comparison; medians are printed
# with min..max. Figures are printed, not asserted. Not part of make bench.
# IMAGE names the image; LOADER a region-loader binary to run in place of
# the image's (build/region-loader, when the image's is older).
set -euo pipefail

ROUNDS=${ROUNDS:-3}
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=bench/lib.sh
. bench/lib.sh

readonly image="${IMAGE:-localhost/mapkeeper/overpass-api:latest}"
readonly nodes="${NODES:-200000}"
readonly days=7
readonly interval=10
readonly port="${BENCH_PORT:-18591}"  # the loader's interpreter, on loopback
readonly box=bench-updates-work loader=bench-updates-loader extracts=bench-updates-extracts
readonly first_sequence=100           # the change the day-0 extract ends with
readonly updates_url="http://127.0.0.1:8080/bench-updates/"
readonly work="$BENCH_TMP"
export CONTAINERS_CONF
CONTAINERS_CONF="$PWD/deploy/containers.conf"

log() { printf '[%s] %s\n' "$(date -u '+%H:%M:%S')" "$*" >&2; }
die() { log "error: $*"; exit 1; }
now_ms() { date +%s%3N; }

# Removes the containers named, in order (the nginx container before the
# loader, whose network namespace it shares).
remove_containers() {
  local name
  for name in "$@"; do podman rm -f -t 5 "$name" >/dev/null 2>&1 || true; done
}
trap 'remove_containers "$extracts" "$loader" "$box"; bench_cleanup' EXIT

day_timestamp() { printf '2026-03-%02dT00:00:00Z' $(($1 + 1)); }

#---- The data

# Day 0 of a region of $1 nodes whose first $2 nodes (and their roads) form
# the small region, placed in the first of ten 1x1 degree areas; the rest
# fill the others alike. Node i is a point of interest when i is a multiple
# of 10; the other nine of each ten make a road. One object per line, so
# that the next day can be made from it line by line.
write_region() {
  awk -v total="$1" -v n="$2" -v ts="$(day_timestamp 0)" 'BEGIN {
    srand(1)
    print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    print "<osm version=\"0.6\" generator=\"bench\">"
    meta = "version=\"1\" timestamp=\"" ts "\" changeset=\"1\" uid=\"1\" user=\"bench\""
    for (i = 1; i <= total; i++) {
      area = int((i - 1) / n)
      printf "<node id=\"%d\" %s lat=\"%.7f\" lon=\"%.7f\"", i, meta, 40 + int(area / 5) + rand(), 5 + area % 5 + rand()
      if (i % 10 == 0) printf "><tag k=\"amenity\" v=\"cafe\"/><tag k=\"name\" v=\"poi %d\"/></node>\n", i
      else print "/>"
    }
    for (w = 1; w <= total / 10; w++) {
      printf "<way id=\"%d\" %s>", w, meta
      for (k = 1; k <= 9; k++) printf "<nd ref=\"%d\"/>", (w - 1) * 10 + k
      printf "<tag k=\"highway\" v=\"residential\"/><tag k=\"name\" v=\"road %d\"/></way>\n", w
    }
    print "</osm>"
  }'
}

# Day $1 from the previous day's file on stdin, for a region of $2 nodes:
# 2% of the nodes moved by up to 100 m, 1% of the points of interest and
# 0.5% of the roads renamed, 0.5% of the points and 0.25% of the roads
# (with their nodes) deleted, a point added per 1,000 nodes and a road of
# nine nodes per 10,000. New objects take ids from 10^8 + day * 10^6.
next_day() {
  awk -v day="$1" -v n="$2" -v ts="$(day_timestamp "$1")" '
    function attr(name) {
      match($0, " " name "=\"[^\"]*\"")
      return substr($0, RSTART + length(name) + 3, RLENGTH - length(name) - 4)
    }
    function set(name, value) { sub(" " name "=\"[^\"]*\"", " " name "=\"" value "\"") }
    function touch() { set("version", attr("version") + 1); set("timestamp", ts); set("changeset", 1000 + day) }
    function rename(what) { touch(); sub(/k="name" v="[^"]*"/, "k=\"name\" v=\"" what " " attr("id") " of day " day "\"") }
    function gone(way) { return way < 1e8 && (way * 7919 + day * 104729) % 400 == 0 }
    function new_node(id, tags) {
      printf "<node id=\"%d\" %s lat=\"%.7f\" lon=\"%.7f\"%s\n", id, meta, 40 + rand(), 5 + rand(), tags == "" ? "/>" : ">" tags "</node>"
    }
    BEGIN {
      srand(1000 + day)
      meta = "version=\"1\" timestamp=\"" ts "\" changeset=\"" 1000 + day "\" uid=\"1\" user=\"bench\""
      base = 1e8 + day * 1e6
    }
    /^<node / {
      id = attr("id") + 0
      if (id < 1e8 && id % 10 != 0 && gone(int((id - 1) / 10) + 1)) next
      r = rand()
      if (/<tag/ && r < 0.005) next
      if (/<tag/ && r < 0.015) rename("poi")
      if (rand() < 0.02) {
        touch()
        set("lat", sprintf("%.7f", attr("lat") + (rand() - 0.5) * 0.002))
        set("lon", sprintf("%.7f", attr("lon") + (rand() - 0.5) * 0.002))
      }
    }
    /^<way / && !added_nodes {
      added_nodes = 1
      for (k = 1; k <= n / 1000; k++) new_node(base + k, "<tag k=\"amenity\" v=\"cafe\"/><tag k=\"name\" v=\"new poi\"/>")
      for (k = 1; k <= int(n / 10000) * 9; k++) new_node(base + 100000 + k, "")
    }
    /^<way / {
      id = attr("id") + 0
      if (gone(id)) next
      if (rand() < 0.005) rename("road")
    }
    /^<\/osm>/ {
      for (r = 1; r <= n / 10000; r++) {
        printf "<way id=\"%d\" %s>", base + r, meta
        for (k = 1; k <= 9; k++) printf "<nd ref=\"%d\"/>", base + 100000 + (r - 1) * 9 + k
        print "<tag k=\"highway\" v=\"residential\"/><tag k=\"name\" v=\"new road\"/></way>"
      }
    }
    { print }'
}

# The sequence number's path in an updates directory: AAA/BBB/CCC.
sequence_path() { printf '%03d/%03d/%03d' $(($1 / 1000000)) $(($1 / 1000 % 1000)) $(($1 % 1000)); }

# The small region's days 0 to 7 with their changes (osc-week/DAY.osc, the
# first also in osc-day/), day 0 (with its place in the updates directory
# in its header) and day 7 as extracts, and day 0 of the large region.
make_data() {
  local day
  mkdir -p "$work/osc-day" "$work/osc-week" "$work/downloads" "$work/srv/bench-updates"
  write_region "$nodes" "$nodes" >"$work/small0.osm"
  for ((day = 1; day <= days; day++)); do
    next_day "$day" "$nodes" <"$work/small$((day - 1)).osm" >"$work/small$day.osm"
    osmium derive-changes --increment-version -O -o "$work/osc-week/$day.osc" \
      "$work/small$((day - 1)).osm" "$work/small$day.osm"
  done
  ln "$work/osc-week/1.osc" "$work/osc-day/1.osc"
  osmium cat -O -o "$work/downloads/small0.osm.pbf" "$work/small0.osm" \
    --output-header="osmosis_replication_base_url=$updates_url" \
    --output-header="osmosis_replication_sequence_number=$first_sequence" \
    --output-header="osmosis_replication_timestamp=$(day_timestamp 0)"
  osmium cat -O -o "$work/small$days.osm.pbf" "$work/small$days.osm"
  write_region $((nodes * 10)) "$nodes" | osmium cat -F osm -O -o "$work/large0.osm.pbf" -
  chmod -R a+rX "$work"
}

#---- Overpass in the work container (the work directory at /w)

in_box() { podman exec "$box" bash -c "$1"; }

start_box() {
  podman run -d --no-healthcheck --name "$box" --entrypoint sleep -v "$work:/w" "$image" infinity >/dev/null
}

# Imports extract $1 into database directory $2 with the loader's options;
# prints the time taken (ms).
import() {
  in_box "rm -rf $2 && mkdir -p $2 && start=\$(date +%s%3N) &&
    osmium cat -F pbf -f osm -o - - <$1 |
      update_database --db-dir=$2/ --meta --flush-size=1 --compression-method=gz --map-compression-method=gz >/dev/null 2>&1 &&
    echo \$((\$(date +%s%3N) - start))"
}

# Serves a copy of database $1 with a dispatcher, at /w/served.
serve_copy() {
  in_box "rm -rf /w/served && cp -a $1 /w/served"
  podman exec -d "$box" dispatcher --osm-base --meta --db-dir=/w/served/ >/dev/null
  local i=0
  until i=$((i + 1)); in_box "echo '$(query 1 "$i")' | osm3s_query 2>/dev/null | grep -q timestamp_osm_base"; do
    sleep 0.1
  done
}

stop_serving() { in_box 'dispatcher --osm-base --terminate >/dev/null 2>&1; rm -rf /w/served'; }

# A query for node $1, told apart by $2: the dispatcher refuses a query
# that it has seen three times in its timeout (180 s), whitespace and
# comments aside.
query() { printf '[out:json];node(%s)->.q%s;.q%s out ids;' "$1" "$2" "$2"; }

# Queries the served database through the dispatcher without pause until
# /w/client.stop appears; a line per query: "ok" or "fail".
start_client() {
  in_box 'rm -f /w/client.stop'
  podman exec "$box" bash -c '
    for ((i = 1; ; i++)); do
      [[ ! -e /w/client.stop ]] || break
      if answer="$(echo "[out:json];node(1)->.q$i;.q$i out ids;" | osm3s_query 2>/dev/null)" &&
        [[ "$answer" == *timestamp_osm_base* && "$answer" != *remark* ]]; then
        echo ok
      else
        echo fail
      fi
    done' >>"$work/client.log" &
  client=$!
}

stop_client() {
  in_box 'touch /w/client.stop'
  wait "$client"
}

# Applies the change files in /w/osc-$1/ to the served database through
# the dispatcher, as the updater does, with the client querying meanwhile;
# prints the time taken (ms).
apply() {
  start_client
  in_box "start=\$(date +%s%3N) &&
    update_from_dir --osc-dir=/w/osc-$1/ --version=$2 --flush-size=0 --meta >/dev/null 2>&1 &&
    echo \$((\$(date +%s%3N) - start))"
  stop_client
}

#---- The region loader following an updates directory

# state.txt of the updates directory, replaced whole: change $1 is the
# newest.
announce() {
  local dir="$work/srv/bench-updates"
  printf 'sequenceNumber=%s\ntimestamp=%s\n' "$1" "$(day_timestamp $(($1 - first_sequence)) | sed 's/:/\\:/g')" \
    >"$dir/state.txt.new"
  chmod 644 "$dir/state.txt.new"
  mv -f "$dir/state.txt.new" "$dir/state.txt"
}

# Publishes day $1's change as an extract server does: the change and its
# state file, then state.txt.
publish() {
  local sequence=$((first_sequence + $1)) path
  path="$work/srv/bench-updates/$(sequence_path "$sequence")"
  mkdir -p "$(dirname "$path")"
  gzip -c "$work/osc-week/$1.osc" >"$path.osc.gz"
  printf 'sequenceNumber=%s\ntimestamp=%s\n' "$sequence" "$(day_timestamp "$1" | sed 's/:/\\:/g')" >"$path.state.txt"
  chmod -R a+rX "$work/srv"
  announce "$sequence"
}

# The image's region loader serving the small region's day 0 from its
# /downloads, following the updates directory that an nginx container in
# its network namespace serves on 127.0.0.1:8080; areas off.
start_loader() {
  mkdir -m 2770 "$work/db"
  printf 'REGION_ID="bench"\nREGION_NAME="bench"\nOVERPASS_PLANET_URL="file:///downloads/small0.osm.pbf"\nOVERPASS_DIFF_URL="%s"\n' \
    "$updates_url" >"$work/db/region.conf"
  chown -R 1002:2002 "$work/db"
  touch -d '-1 min' "$work/downloads/small0.osm.pbf"
  printf '%s\n' 'user overpass;' 'worker_processes 1;' 'daemon off;' 'pid /tmp/nginx.pid;' \
    'error_log stderr warn;' 'events { worker_connections 64; }' \
    'http { access_log off; server { listen 127.0.0.1:8080; root /srv/extracts; } }' >"$work/nginx.conf"
  announce "$first_sequence"
  local -a own_loader=()
  if [[ -n "${LOADER:-}" ]]; then
    cp "$LOADER" "$work/region-loader"
    own_loader=(-v "$work/region-loader:/usr/local/bin/region-loader:ro")
  fi
  podman run -d --no-healthcheck --name "$loader" -p "127.0.0.1:$port:80" \
    -e SUPERVISORD_USER=bench -e SUPERVISORD_PASSWORD=bench \
    -e OVERPASS_UPDATE_INTERVAL="$interval" -e OVERPASS_AREAS=off \
    -v "$work/db:/db" -v "$work/downloads:/downloads:ro" "${own_loader[@]}" "$image" >/dev/null
  podman run -d --no-healthcheck --name "$extracts" --network "container:$loader" --entrypoint /usr/sbin/nginx \
    -v "$work/srv:/srv/extracts:ro" -v "$work/nginx.conf:/etc/extracts/nginx.conf:ro" \
    "$image" -c /etc/extracts/nginx.conf >/dev/null
}

# A value of the loader's state file, by jq filter $1; empty when absent.
loader_state() { jq -r "$1 // empty" "$work/db/loader-state.json" 2>/dev/null || true; }

# Waits (at most 10 minutes) until the loader serves the region and has
# looked at the updates directory.
await_loader() {
  local deadline=$(($(date +%s) + 600))
  until [[ "$(loader_state .replication.upstream_sequence)" == "$first_sequence" ]]; do
    (($(date +%s) < deadline)) || die "the loader did not serve the region: $(podman logs --tail 20 "$loader" 2>&1)"
    sleep 0.5
  done
}

# Waits until the loader has looked at the updates directory once more
# (the time of its next look has moved).
await_look() {
  local before
  before="$(loader_state .replication.next_check)"
  while [[ "$(loader_state .replication.next_check)" == "$before" ]]; do
    sleep 0.1
  done
}

# Queries node $1 through the loader's interpreter every 100 ms until an
# answer has it; prints the answers that failed.
await_node() {
  local answer fails=0 i=0
  until i=$((i + 1)); answer="$(curl -sS -G --data-urlencode "data=$(query "$1" "$i")" \
    "http://127.0.0.1:$port/api/interpreter" 2>/dev/null)" && [[ "$answer" == *"\"id\": $1"* ]]; do
    [[ "$answer" == *'"elements"'* && "$answer" != *remark* ]] || fails=$((fails + 1))
    sleep 0.1
  done
  echo "$fails"
}

#---- Figures

# "median ms (min..max)" of the numbers given.
figure() { printf '%.0f ms (%s)' "$(printf '%s\n' "$@" | median)" "$(printf '%s\n' "$@" | spread)"; }

main() {
  ((ROUNDS <= days)) || die "ROUNDS may be at most $days"
  log "Making a region of $nodes nodes, a week of its changes, and a region of $((nodes * 10)) nodes"
  make_data
  local change
  change="$(($(gzip -c "$work/osc-day/1.osc" | wc -c) / 1024)) KiB gzipped: $(grep -c '<node' "$work/osc-day/1.osc") nodes, $(grep -c '<way' "$work/osc-day/1.osc") ways"

  start_box
  local small_import large_import
  small_import="$(import /w/downloads/small0.osm.pbf /w/db-small)"
  large_import="$(import /w/large0.osm.pbf /w/db-large)"
  in_box "echo $(day_timestamp 0) | tee /w/db-small/osm_base_version >/w/db-large/osm_base_version"
  log "Imported in $small_import ms and $large_import ms"

  local -a small=() large=() week=() reimport=() week_large=() reimport_large=() lag=()
  local r fails=0
  for ((r = 1; r <= ROUNDS; r++)); do
    log "Round $r of $ROUNDS: a day's change to each region, a week's to each, their re-imports"
    serve_copy /w/db-small
    small+=("$(apply day "$(day_timestamp 1)")")
    stop_serving
    serve_copy /w/db-large
    large+=("$(apply day "$(day_timestamp 1)")")
    stop_serving
    serve_copy /w/db-small
    week+=("$(apply week "$(day_timestamp "$days")")")
    stop_serving
    reimport+=("$(import "/w/small$days.osm.pbf" /w/reimport)")
    serve_copy /w/db-large
    week_large+=("$(apply week "$(day_timestamp "$days")")")
    stop_serving
    reimport_large+=("$(import /w/large0.osm.pbf /w/reimport)")
    log "day's change: ${small[-1]} ms and ${large[-1]} ms; week: ${week[-1]} ms and ${week_large[-1]} ms; re-import: ${reimport[-1]} ms and ${reimport_large[-1]} ms"
  done
  remove_containers "$box"

  log "The region loader: importing the small region, then following its updates"
  start_loader
  await_loader
  for ((r = 1; r <= ROUNDS; r++)); do
    local start end
    await_look
    publish "$r"
    start="$(now_ms)"
    fails=$((fails + $(await_node $((100000000 + r * 1000000 + 1)))))
    end="$(now_ms)"
    lag+=("$((end - start))")
    log "change $((first_sequence + r)) answered ${lag[-1]} ms after its publication"
  done

  local small_median large_median week_median reimport_median queries failed
  local week_large_median reimport_large_median
  small_median="$(printf '%s\n' "${small[@]}" | median)"
  large_median="$(printf '%s\n' "${large[@]}" | median)"
  week_median="$(printf '%s\n' "${week[@]}" | median)"
  reimport_median="$(printf '%s\n' "${reimport[@]}" | median)"
  week_large_median="$(printf '%s\n' "${week_large[@]}" | median)"
  reimport_large_median="$(printf '%s\n' "${reimport_large[@]}" | median)"
  queries="$(wc -l <"$work/client.log")"
  failed="$(grep -c fail "$work/client.log" || true)"
  printf 'imports (loader options): %d nodes %d ms, %d nodes %d ms\n' "$nodes" "$small_import" $((nodes * 10)) "$large_import"
  printf "one day's change (%s) through the dispatcher: %d nodes %s, %d nodes %s; ratio of the medians %s (goal <= 1.5)\n" \
    "$change" "$nodes" "$(figure "${small[@]}")" $((nodes * 10)) "$(figure "${large[@]}")" "$(ratio "$large_median" "$small_median")"
  printf 'a week of changes (%d files, one transaction): %s; re-import of the last day: %s; ratio of the medians, week/re-import: %s\n' \
    "$days" "$(figure "${week[@]}")" "$(figure "${reimport[@]}")" "$(ratio "$week_median" "$reimport_median")"
  printf 'the same week on the %d-node region: %s; its re-import: %s; ratio of the medians, week/re-import: %s\n' \
    $((nodes * 10)) "$(figure "${week_large[@]}")" "$(figure "${reimport_large[@]}")" "$(ratio "$week_large_median" "$reimport_large_median")"
  printf 'queries through the dispatcher during the applies: %d, failed %d (goal 0)\n' "$queries" "$failed"
  printf 'the loader (interval %d s), publication right after a look to the first answer with the change: %s; bound: interval + one apply (%s ms) = %s ms; polling queries failed: %d\n' \
    "$interval" "$(figure "${lag[@]}")" "$small_median" "$((interval * 1000 + ${small_median%.*}))" "$fails"
}

main "$@"
