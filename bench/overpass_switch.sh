#!/usr/bin/env bash
# Region activation against the real Overpass API, in the containers that
# `E2E_KEEP=1 make e2e` leaves running (project mapkeeper-e2e):
# - activation through the service's API to the first query answered with
#   the new data, for a generated PBF extract (about 12 MB), against the
#   importer's own floor measured in the same run on the same file
#   (`osmium cat -f osm -o - X | update_database ...`, with the options the
#   region loader passes);
# - the importer's peak memory (VmHWM, sampled) in both;
# - queries failing while the region is switched: their count and the
#   longest failure window.
# A client on loopback queries the Overpass API without pause during both
# the floor and the activation, so that both bear the same load; during the
# activation its answers tell when the new data is served and which
# queries failed. Each of ROUNDS (3) rounds switches to the other extract,
# then runs the floor and the activation; the medians are compared, with
# the min..max beside them. Figures are printed, not asserted. Not part of
# make test.
set -euo pipefail

readonly project="mapkeeper-e2e"
readonly container="${project}_overpass-api_1"
readonly port="${E2E_PORT:-18480}"
readonly overpass_port="${E2E_OVERPASS_PORT:-18481}"
readonly api="http://127.0.0.1:$port/v1/api"
readonly overpass="http://127.0.0.1:$overpass_port/api/interpreter"
readonly extracts="${E2E_EXTRACTS:?the extract directory of a kept make e2e run (E2E_KEEP=1)}"
readonly nodes="${BENCH_NODES:-1500000}"
readonly flush_size="${OVERPASS_FLUSH_SIZE:-1}"
readonly rounds="${ROUNDS:-3}"
export CONTAINERS_CONF
CONTAINERS_CONF="$(cd "$(dirname "$0")/../deploy" && pwd)/containers.conf"

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT

log() { printf '[%s] %s\n' "$(date -u '+%H:%M:%S')" "$*" >&2; }
now_ms() { date +%s%3N; }

call() {
  local method="$1" path="$2" body="${3:-}"
  curl -fsS -X "$method" ${E2E_AUTH:+-u "$E2E_AUTH"} \
    ${body:+-H 'Content-Type: application/json' -d "$body"} "$api$path"
}

# A synthetic extract: $1 nodes at random places, a tenth of them tagged,
# and a way for every ten nodes (random coordinates keep the PBF from
# packing far tighter than a real extract).
make_extract() {
  local id="$1" first="$2" ts="$3"
  awk -v n="$nodes" -v first="$first" -v ts="$ts" 'BEGIN {
    print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    print "<osm version=\"0.6\" generator=\"bench\">"
    for (i = 0; i < n; i++) {
      printf "<node id=\"%d\" version=\"1\" timestamp=\"%s\" changeset=\"1\" uid=\"1\" user=\"b\" lat=\"%.7f\" lon=\"%.7f\">", first + i, ts, 40 + rand(), 5 + rand()
      if (i % 10 == 0) printf "<tag k=\"name\" v=\"n%d\"/><tag k=\"amenity\" v=\"bench\"/>", i
      print "</node>"
    }
    for (w = 0; w < n / 10; w++) {
      printf "<way id=\"%d\" version=\"1\" timestamp=\"%s\" changeset=\"1\" uid=\"1\" user=\"b\">", first + w, ts
      for (k = 0; k < 10; k++) printf "<nd ref=\"%d\"/>", first + w * 10 + k
      print "<tag k=\"highway\" v=\"residential\"/></way>"
    }
    print "</osm>"
  }' | osmium cat -F osm -O -o "$extracts/$id.osm.pbf" -
  (cd "$extracts" && md5sum "$id.osm.pbf" >"$id.osm.pbf.md5")
  chmod 644 "$extracts/$id.osm.pbf" "$extracts/$id.osm.pbf.md5"
}

# Waits until region $1 is downloaded (or active, in a run after the first).
await_downloaded() {
  local id="$1" status=""
  until [[ "$status" == downloaded || "$status" == active ]]; do
    sleep 0.5
    status="$(call GET /regions | jq -r --arg id "$id" '.active[] | select(.id == $id) | .status')"
  done
}

# Prints the importer's highest VmHWM (kB) seen until the file $1 appears.
sample_importer_memory() {
  podman exec "$container" bash -c '
    peak=0
    while [[ ! -e "$1" ]]; do
      for s in /proc/[0-9]*/status; do
        { read -r _ name < "$s"; } 2>/dev/null || continue
        [[ "$name" == update_database ]] || continue
        hwm="$(awk "/^VmHWM/ { print \$2 }" "$s" 2>/dev/null)" || continue
        (( ${hwm:-0} > peak )) && peak="$hwm"
      done
      sleep 0.05
    done
    echo "$peak"' _ "$1"
}

floor() {
  local id="$1" ts="$2" start end peak
  sample_importer_memory /tmp/floor.done >"$work/floor.peak" &
  local sampler=$!
  start_probe "$work/floor"
  start="$(now_ms)"
  podman exec "$container" bash -c "rm -rf /tmp/floor /tmp/floor.done && mkdir /tmp/floor &&
    osmium cat -f osm -o - /downloads/$id.osm.pbf |
    update_database --db-dir=/tmp/floor/ --version=$ts --meta --flush-size=$flush_size \
      --compression-method=gz --map-compression-method=gz >/dev/null 2>&1"
  end="$(now_ms)"
  stop_probe "$work/floor"
  podman exec "$container" bash -c 'touch /tmp/floor.done'
  wait "$sampler"
  podman exec "$container" bash -c 'rm -rf /tmp/floor /tmp/floor.done'
  peak="$(<"$work/floor.peak")"
  echo "$((end - start)) $peak"
}

# Queries without pause until the file $1 appears; prints one line per
# query, when its answer came (ms): "TIME ok DATA_TIMESTAMP" or "TIME fail".
probe() {
  local answer
  local -r timestamp='"timestamp_osm_base": *"([^"]*)"'
  while [[ ! -e "$1" ]]; do
    if answer="$(curl -fsS -G --data-urlencode 'data=[out:json];node(1);out ids;' "$overpass" 2>/dev/null)" &&
      [[ "$answer" == *'"elements"'* && "$answer" =~ $timestamp ]]; then
      echo "$(now_ms) ok ${BASH_REMATCH[1]}"
    else
      echo "$(now_ms) fail"
    fi
  done
}

# Runs the probe into $1.probe until stop_probe "$1", from its first good
# answer on (a failure window then always has a good answer before it).
start_probe() {
  rm -f "$1.done"
  : >"$1.probe"
  probe "$1.done" >"$1.probe" &
  echo "$!" >"$1.pid"
  until grep -q ' ok ' "$1.probe"; do
    sleep 0.05
  done
}

stop_probe() {
  touch "$1.done"
  wait "$(<"$1.pid")"
}

# The time of the first answer with data of $2 in the probe's file $1.
first_answer_with() {
  awk -v ts="$2" '$2 == "ok" && $3 == ts { print $1; exit }' "$1"
}

# From the activation's request to the first query answered with the new
# data.
activation() {
  local id="$1" ts="$2" start end=""
  podman exec "$container" bash -c 'rm -f /tmp/act.done'
  sample_importer_memory /tmp/act.done >"$work/act.peak" &
  local sampler=$!
  start_probe "$work/act"
  start="$(now_ms)"
  call POST "/regions/$id/activate" >/dev/null
  until [[ -n "$end" ]]; do
    sleep 0.05
    end="$(first_answer_with "$work/act.probe" "$ts")"
  done
  stop_probe "$work/act"
  podman exec "$container" bash -c 'touch /tmp/act.done'
  wait "$sampler"
  echo "$((end - start)) $(<"$work/act.peak")"
}

# The queries of the switch, the failed ones, and the longest failure
# window (ms): from the last good answer before a run of failures to the
# first good one after it (to the last query when none came after).
failure_window() {
  awk '
    { last = $1 }
    $2 == "ok" { if (failing) { note($1 - since); failing = 0 } last_ok = $1 }
    $2 == "fail" { fails++; if (!failing) { failing = 1; since = (last_ok == "" ? $1 : last_ok) } }
    function note(gap) { if (gap > worst) worst = gap }
    END { if (failing) note(last - since); printf "%d %d %d\n", NR, fails, worst }' "$work/act.probe"
}

# "median (min..max)" of the numbers given.
spread() {
  printf '%s\n' "$@" | sort -n | awk '
    { v[NR] = $1 }
    END { printf "%d ms (%d..%d)", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
}

main() {
  local a_ts=2026-03-01T00:00:00Z b_ts=2026-04-01T00:00:00Z id
  local -A ts_of=([bench-a]="$a_ts" [bench-b]="$b_ts")
  # A second run on the same containers reuses the extracts and regions.
  for id in bench-a bench-b; do
    if [[ ! -f "$extracts/$id.osm.pbf" ]]; then
      log "Making $id, $nodes nodes"
      make_extract "$id" 1 "${ts_of[$id]}"
    fi
    call POST /regions "{\"region_id\":\"$id\",\"planet_url\":\"http://extracts/$id.osm.pbf\"}" >/dev/null 2>&1 || true
    await_downloaded "$id"
  done
  log "bench-b: $(stat -c %s "$extracts/bench-b.osm.pbf") bytes of PBF"

  local -a floors=() activations=()
  local ms peak floor_peak=0 act_peak=0 queries=0 fails=0 worst=0 q f w r
  for ((r = 1; r <= rounds; r++)); do
    log "Round $r of $rounds: bench-a activated (the region to switch from), the floor, bench-b activated"
    activation bench-a "$a_ts" >/dev/null
    read -r ms peak < <(floor bench-b "$b_ts")
    floors+=("$ms")
    ((peak <= floor_peak)) || floor_peak="$peak"
    read -r ms peak < <(activation bench-b "$b_ts")
    activations+=("$ms")
    ((peak <= act_peak)) || act_peak="$peak"
    read -r q f w < <(failure_window)
    queries=$((queries + q)) fails=$((fails + f))
    ((w <= worst)) || worst="$w"
    log "floor ${floors[-1]} ms, activation ${activations[-1]} ms, $f of $q queries failed, longest window $w ms"
  done
  local floor_median act_median
  floor_median="$(spread "${floors[@]}")"
  act_median="$(spread "${activations[@]}")"
  printf 'floor (osmium cat | update_database, flush size %s): %s, importer peak %d MB\n' \
    "$flush_size" "$floor_median" "$((floor_peak / 1024))"
  printf 'activation to the first answer with the new data: %s, importer peak %d MB\n' \
    "$act_median" "$((act_peak / 1024))"
  printf 'ratio of the medians, activation/floor: %s (goal <= 1.1)\n' \
    "$(awk -v a="${act_median%% *}" -v f="${floor_median%% *}" 'BEGIN { printf "%.2f", a / f }')"
  printf 'queries during the switches: %d, failed %d; longest failure window %d ms, from the last good answer before failures to the first good one after (goal <= 500)\n' \
    "$queries" "$fails" "$worst"
}

main "$@"
