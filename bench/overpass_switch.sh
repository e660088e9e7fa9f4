#!/usr/bin/env bash
# Region activation against the real Overpass API, in the containers that
# `E2E_KEEP=1 make e2e` leaves running (project mapkeeper-e2e):
# - activation to queryable of a generated PBF extract (about 20 MB) through
#   the service's API, against the importer's own floor measured in the same
#   run on the same file (`osmium cat -f osm -o - X | update_database ...`,
#   with the options the region loader passes);
# - the importer's peak memory (VmHWM, sampled) in both;
# - queries failing while the region is switched (a client on loopback
#   querying without pause): their count and the longest run of failures.
# Figures are printed, not asserted. Not part of make test.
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
export CONTAINERS_CONF
CONTAINERS_CONF="$(cd "$(dirname "$0")/../tests/e2e" && pwd)/containers.conf"

work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT

log() { printf '[%s] %s\n' "$(date -u '+%H:%M:%S')" "$*" >&2; }
now_ms() { date +%s%3N; }

call() {
  local method="$1" path="$2" body="${3:-}"
  curl -fsS -X "$method" ${body:+-H 'Content-Type: application/json' -d "$body"} "$api$path"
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

await_downloaded() {
  local id="$1"
  until [[ "$(call GET /regions | jq -r --arg id "$id" '.active[] | select(.id == $id) | .status')" == downloaded ]]; do
    sleep 0.5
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
  start="$(now_ms)"
  podman exec "$container" bash -c "rm -rf /tmp/floor /tmp/floor.done && mkdir /tmp/floor &&
    osmium cat -f osm -o - /downloads/$id.osm.pbf |
    update_database --db-dir=/tmp/floor/ --version=$ts --meta --flush-size=$flush_size \
      --compression-method=gz --map-compression-method=gz >/dev/null 2>&1"
  end="$(now_ms)"
  podman exec "$container" bash -c 'touch /tmp/floor.done'
  wait "$sampler"
  podman exec "$container" bash -c 'rm -rf /tmp/floor /tmp/floor.done'
  peak="$(<"$work/floor.peak")"
  echo "$((end - start)) $peak"
}

# Queries without pause until the file $1 appears; prints one line per
# query: the time (ms) and ok or fail.
probe() {
  while [[ ! -e "$1" ]]; do
    if curl -fsS -G --data-urlencode 'data=[out:json];node(1);out ids;' "$overpass" 2>/dev/null | grep -q '"elements"'; then
      echo "$(now_ms) ok"
    else
      echo "$(now_ms) fail"
    fi
  done
}

activation() {
  local id="$1" ts="$2" start end status
  rm -f "$work/act.done"
  podman exec "$container" bash -c 'rm -f /tmp/act.done'
  sample_importer_memory /tmp/act.done >"$work/act.peak" &
  local sampler=$!
  probe "$work/act.done" >"$work/probe" &
  local prober=$!
  start="$(now_ms)"
  call POST "/regions/$id/activate" >/dev/null
  until status="$(call GET /overpass/status | jq -r '.status + " " + .data_timestamp')" &&
    [[ "$status" == "running $ts" ]]; do
    sleep 0.05
  done
  end="$(now_ms)"
  touch "$work/act.done"
  podman exec "$container" bash -c 'touch /tmp/act.done'
  wait "$sampler" "$prober"
  echo "$((end - start)) $(<"$work/act.peak")"
}

# Failed queries and the longest run of them (ms, from the last good answer
# before to the first good one after).
failure_window() {
  awk '
    $2 == "ok" { if (failing && last_ok > 0) { gap = $1 - last_ok; if (gap > worst) worst = gap } failing = 0; last_ok = $1 }
    $2 == "fail" { fails++; failing = 1 }
    END { printf "%d %d %d\n", NR, fails, worst }' "$work/probe"
}

main() {
  local a_ts=2026-03-01T00:00:00Z b_ts=2026-04-01T00:00:00Z
  log "Making two extracts of $nodes nodes"
  make_extract bench-a 1 "$a_ts"
  make_extract bench-b 1 "$b_ts"
  log "bench-b: $(stat -c %s "$extracts/bench-b.osm.pbf") bytes of PBF"
  local id
  for id in bench-a bench-b; do
    call POST /regions "{\"region_id\":\"$id\",\"planet_url\":\"http://extracts/$id.osm.pbf\"}" >/dev/null || true
    await_downloaded "$id"
  done
  log "Activating bench-a (the region to switch from)"
  activation bench-a "$a_ts" >/dev/null

  local floor_ms floor_peak act_ms act_peak queries fails worst
  read -r floor_ms floor_peak < <(floor bench-b "$b_ts")
  read -r act_ms act_peak < <(activation bench-b "$b_ts")
  read -r queries fails worst < <(failure_window)
  printf 'floor (osmium cat | update_database): %d ms, importer peak %d MB\n' "$floor_ms" "$((floor_peak / 1024))"
  printf 'activation to queryable:              %d ms, importer peak %d MB\n' "$act_ms" "$((act_peak / 1024))"
  printf 'ratio activation/floor:               %s (goal <= 1.3)\n' "$(awk -v a="$act_ms" -v f="$floor_ms" 'BEGIN { printf "%.2f", a / f }')"
  printf 'queries during the switch: %d, failed %d, longest failure window %d ms (goal <= 500)\n' \
    "$queries" "$fails" "$worst"
}

main "$@"
