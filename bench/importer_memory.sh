#!/usr/bin/env bash
# The Overpass importer's peak memory, time and database size on synthetic
# extracts of four shapes:
#   nodes  mostly nodes, one in 20 tagged; a way for every 50 nodes
#   ways   a way for every 4 nodes (8 nodes each, so every node is in two)
#   tags   every node with 6 tags, one of them a unique name, the others
#          from small sets of values
#   unique every node with 6 tags, each value unique
# at about SIZES MB of PBF each (10 50 200). Each extract is written as OSM
# XML by awk on the host and packed by osmium, once, into BENCH_DATA. Each
# import runs in a container of the Overpass image (podman run --rm, no
# network, the work directory mounted), fed as the region loader feeds it:
#   cat X.osm.pbf | osmium cat -F pbf -f osm -o - - |
#     update_database --db-dir=DB/ --meta --flush-size=F \
#       --compression-method=gz --map-compression-method=gz
# for each flush size F of FLUSH_SIZES (1). A sampler in the same container
# reads the VmHWM of update_database and of osmium every 0.1 s (VmHWM is
# the kernel's high-water mark, so a late sample holds the peak) and the
# database directory's size (du) every 2 s; after the import it takes the
# wall time and the directory's size. Under each row, the end of the
# importer's progress output when its resident size was highest tells the
# phase of the peak. Figures are printed, not asserted.
# Not part of make bench: it needs the image (make deploy or make e2e).
# Settings: SHAPES, SIZES, FLUSH_SIZES, IMAGE, BENCH_DATA.
set -euo pipefail

readonly shapes="${SHAPES:-nodes ways tags unique}"
readonly sizes="${SIZES:-10 50 200}"
readonly flush_sizes="${FLUSH_SIZES:-1}"
readonly image="${IMAGE:-localhost/mapkeeper/overpass-api:latest}"
readonly data="${BENCH_DATA:-/var/tmp/mapkeeper-importer-bench}"
readonly name_prefix="bench-importer-$$"
export CONTAINERS_CONF
CONTAINERS_CONF="${CONTAINERS_CONF:-$(cd "$(dirname "$0")/../deploy" && pwd)/containers.conf}"

work="$(mktemp -d /var/tmp/bench-importer-XXXXXX)"
running=""
cleanup() {
  if [[ -n "$running" ]]; then podman rm -f "$running" >/dev/null 2>&1 || true; fi
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { printf '[%s] %s\n' "$(date -u '+%H:%M:%S')" "$*" >&2; }

# PBF bytes per node of each shape, measured on extracts of 200,000 nodes;
# used to aim at a size, the size reached is printed.
declare -A bytes_per_node=([nodes]=7.86 [ways]=10.87 [tags]=18.10 [unique]=35.95)

# Writes the XML of shape $1 with $2 nodes to standard output and its
# object counts ("nodes ways relations") to the file $3.
generate_xml() {
  awk -v shape="$1" -v n="$2" -v counts="$3" '
    function meta(id) {
      return sprintf("id=\"%d\" version=\"1\" timestamp=\"2026-03-01T00:00:00Z\" changeset=\"%d\" uid=\"%d\" user=\"u%d\"",
                     id, 1 + int(id / 1000), 1 + id % 997, 1 + id % 997)
    }
    function tag(k, v) { printf "<tag k=\"%s\" v=\"%s\"/>", k, v }
    BEGIN {
      srand(1)
      split("cafe bench school parking bank pharmacy toilets post_box", amenity, " ")
      print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      print "<osm version=\"0.6\" generator=\"bench\">"
      for (i = 1; i <= n; i++) {
        printf "<node %s lat=\"%.7f\" lon=\"%.7f\">", meta(i), 47 + rand(), 8 + rand()
        if (shape == "unique") {
          tag("name", "Place " i); tag("ref", "R" i); tag("addr:housenumber", i)
          tag("note", "checked " i); tag("website", "https://example.org/" i); tag("phone", "+41 " 10000000 + i)
        } else if (shape == "tags") {
          tag("name", "Place " i); tag("addr:housenumber", i % 300)
          tag("addr:street", "Street " i % 3000); tag("amenity", amenity[1 + i % 8])
          tag("opening_hours", "Mo-Fr 08:00-18:00"); tag("source", "survey")
        } else if (i % 20 == 0) {
          tag("name", "Place " i); tag("amenity", amenity[1 + i % 8])
        }
        print "</node>"
      }
      # Ways: "per" nodes each, the next way starting "step" nodes on.
      if (shape == "nodes") { ways = int(n / 50); per = 10; step = 10 }
      if (shape == "ways") { ways = int(n / 4) - 1; per = 8; step = 4 }
      if (shape == "tags" || shape == "unique") { ways = int(n / 20); per = 10; step = 10 }
      for (w = 1; w <= ways; w++) {
        printf "<way %s>", meta(w)
        for (k = 0; k < per; k++) printf "<nd ref=\"%d\"/>", 1 + (w - 1) * step + k
        tag("highway", "residential")
        tag("name", shape == "ways" ? "Street " w % 5000 : "Road " w)
        if (shape != "nodes" && shape != "ways") { tag("surface", "asphalt"); tag("maxspeed", 30 + 10 * (w % 4)) }
        print "</way>"
      }
      # Relations of 10 ways each, over a tenth of the ways.
      relations = int(ways / 100)
      for (r = 1; r <= relations; r++) {
        printf "<relation %s>", meta(r)
        for (k = 0; k < 10; k++) printf "<member type=\"way\" ref=\"%d\" role=\"\"/>", (r - 1) * 10 + k + 1
        tag("type", "route"); tag("route", "bus"); tag("name", "Line " r)
        print "</relation>"
      }
      print "</osm>"
      printf "%d %d %d\n", n, ways, relations > counts
    }'
}

# Makes BENCH_DATA/SHAPE-SIZE.osm.pbf (and its .counts) unless it is there.
make_extract() {
  local shape="$1" size="$2" nodes
  local pbf="$data/$shape-$size.osm.pbf"
  [[ -f "$pbf" && -f "$pbf.counts" ]] && return
  nodes="$(awk -v mb="$size" -v b="${bytes_per_node[$shape]}" 'BEGIN { printf "%d", mb * 1e6 / b }')"
  log "Making $shape-$size: $nodes nodes"
  generate_xml "$shape" "$nodes" "$pbf.counts.tmp" | osmium cat -F osm -O -o "$pbf.tmp" -f pbf -
  mv "$pbf.counts.tmp" "$pbf.counts"
  mv "$pbf.tmp" "$pbf"
}

# Runs in the container: imports $1 into $2 at flush size $3, sampling;
# prints "update_database_kb osmium_kb wall_ms db_kb db_peak_kb PHASE...".
# shellcheck disable=SC2016 # expanded in the container
readonly import_and_sample='
set -euo pipefail
pbf="$1" db="$2" flush="$3"
mkdir "$db"
start="$(date +%s%3N)"
cat "$pbf" | osmium cat -F pbf -f osm -o - - |
  update_database --db-dir="$db/" --meta --flush-size="$flush" \
    --compression-method=gz --map-compression-method=gz >"$db.log" 2>&1 &
importer=$!
ud=0 os=0 disk=0 tick=0 rss_top=0 phase="-"
sample() {
  local s name hwm rss
  for s in /proc/[0-9]*/status; do
    name="" hwm=0 rss=0
    while read -r key value _; do
      case "$key" in
        Name:) name="$value" ;;
        VmHWM:) hwm="$value" ;;
        VmRSS:) rss="$value"; break ;;
      esac
    done 2>/dev/null <"$s" || continue
    case "$name" in
      update_database)
        ((hwm > ud)) && ud="$hwm"
        if ((rss > rss_top)); then
          rss_top="$rss"
          phase="$(tail -c 70 "$db.log" | tr -s "\n" " ")"
        fi ;;
      osmium) ((hwm > os)) && os="$hwm" ;;
    esac
  done
  return 0
}
while kill -0 "$importer" 2>/dev/null; do
  sample
  if ((tick++ % 20 == 0)); then
    size="$(du -sk "$db" 2>/dev/null | cut -f1)" || size=0
    ((size > disk)) && disk="$size"
  fi
  sleep 0.1
done
wait "$importer" || { echo "update_database failed:" >&2; tail -5 "$db.log" >&2; exit 1; }
end="$(date +%s%3N)"
size="$(du -sk "$db" | cut -f1)"
((size > disk)) && disk="$size"
echo "$ud $os $((end - start)) $size $disk $phase"
'

# Imports the extract SHAPE-SIZE at flush size $3; prints one table row.
measure() {
  local shape="$1" size="$2" flush="$3"
  local pbf="$shape-$size.osm.pbf" bytes nodes ways relations ud os ms db peak phase
  bytes="$(stat -c %s "$data/$pbf")"
  read -r nodes ways relations <"$data/$pbf.counts"
  running="$name_prefix-$shape-$size-$flush"
  read -r ud os ms db peak phase < <(podman run --rm --name "$running" --network none --no-healthcheck \
    --entrypoint bash -v "$data:/extracts:ro" -v "$work:/work" "$image" \
    -c "$import_and_sample" _ "/extracts/$pbf" "/work/db-$shape-$size-$flush" "$flush")
  running=""
  rm -rf -- "$work/db-$shape-$size-$flush"
  awk -v shape="$shape" -v flush="$flush" -v bytes="$bytes" -v nodes="$nodes" -v ways="$ways" \
    -v rels="$relations" -v ud="$ud" -v os="$os" -v ms="$ms" -v db="$db" -v peak="$peak" 'BEGIN {
      printf "%-6s %5d %8.1f %10d %9d %6d %8d %7d %8.1f %8d %8d %6.2f\n", shape, flush, bytes / 1e6,
        nodes, ways, rels, ud / 1024, os / 1024, ms / 1000, db / 1024, peak / 1024, db * 1024 / bytes
    }'
  printf '       peak during: ...%s\n' "$phase"
}

main() {
  local shape size flush
  mkdir -p "$data"
  podman image exists "$image" || { log "no image $image: build it first (make deploy)"; exit 1; }
  for shape in $shapes; do
    for size in $sizes; do make_extract "$shape" "$size"; done
  done
  printf '%-6s %5s %8s %10s %9s %6s %8s %7s %8s %8s %8s %6s\n' shape flush 'PBF MB' nodes ways rels \
    'ud MiB' 'osm MiB' 'wall s' 'DB MiB' 'DBpk MiB' 'DB/PBF'
  for shape in $shapes; do
    for size in $sizes; do
      for flush in $flush_sizes; do measure "$shape" "$size" "$flush"; done
    done
  done
}

main "$@"
