#!/usr/bin/env bash
# The Overpass container's "dispatcher" program. At every start it reads
# region.conf as data, compares the region asked for with the one the served
# database was built from, and when they differ imports the new region into
# a fresh directory while the old database keeps answering; then it swaps the
# new database in and execs the dispatcher on it.
#
# Layout under the database volume (OVERPASS_DB_ROOT, /db):
#   db/                 the database the dispatcher serves; db/region.loaded
#                       says which extract it was built from
#   db.new/             an import in progress (removed when it fails or stops)
#   db.old/             the previous database, for the moment of the swap
#   update.log          what the loader did and why (the console shows it)
#   preprocess.log      the conversion of a PBF extract to XML
#   planet.osm.pbf      present while a PBF extract is being converted (with
#                       preprocess.log, the console's "preprocessing" state)
set -euo pipefail
export LC_ALL=C

readonly db_root="${OVERPASS_DB_ROOT:-/db}"
readonly shm_file="${OVERPASS_SHM_FILE:-/dev/shm/osm3s_osm_base}"
# Millions of elements held before a flush: at 1 the importer's peak memory
# stays near 350 MB for any extract, at no cost in time against 16 (590 MB).
readonly flush_size="${OVERPASS_FLUSH_SIZE:-1}"
# "yes": keep versions, users and changesets (queries with "out meta").
readonly keep_meta="${OVERPASS_META:-yes}"

readonly served="$db_root/db"
readonly fresh="$db_root/db.new"
readonly retired="$db_root/db.old"
readonly marker_name="region.loaded"
readonly update_log="$db_root/update.log"
readonly preprocess_log="$db_root/preprocess.log"
readonly conversion_flag="$db_root/planet.osm.pbf"
readonly timestamp_file="$fresh/data_timestamp.read"
readonly preprocess_input="$db_root/planet.osm.bz2"
readonly log_lines_kept=1000

# The preprocessing script the service writes for a PBF extract: when
# region.conf names this one, the extract is streamed into the importer
# instead (same result, no bz2 file in between).
service_preprocess_script=""
IFS= read -r -d '' service_preprocess_script <<'SCRIPT' || true
#!/bin/sh
echo "[$(date '+%Y-%m-%d %H:%M:%S')] Starting PBF→BZ2 conversion..." > /db/preprocess.log && mv /db/planet.osm.bz2 /db/planet.osm.pbf && osmium cat --progress -o /db/planet.osm.bz2 /db/planet.osm.pbf 2>> /db/preprocess.log && echo "[$(date '+%Y-%m-%d %H:%M:%S')] Conversion complete." >> /db/preprocess.log && rm /db/planet.osm.pbf
SCRIPT
readonly service_preprocess_script="${service_preprocess_script%$'\n'}"

# Set once a region is configured: before that the volume must stay free of
# files of ours, which the console reads as "waiting for data".
log_to_file=false
# The dispatcher serving the old database during an import, the import,
# and the reading of the extract's data timestamp beside it.
background_dispatcher=""
import_job=""
timestamp_job=""

declare -A conf=()

#---- Logging

now() { date '+%Y-%m-%d %H:%M:%S'; }

log() {
  local line
  line="[$(now)] $*"
  printf '%s\n' "$line"
  if [[ "$log_to_file" == true ]]; then
    printf '%s\n' "$line" >>"$update_log"
  fi
}

# Keeps the last lines of update.log, so that it does not grow forever.
trim_update_log() {
  [[ -f "$update_log" ]] || return 0
  if (($(wc -l <"$update_log") > log_lines_kept)); then
    tail -n "$log_lines_kept" "$update_log" >"$update_log.tmp"
    mv -f "$update_log.tmp" "$update_log"
  fi
}

#---- region.conf, read as data

trim_blanks() {
  local s="$1"
  s="${s#"${s%%[!$' \t']*}"}"
  s="${s%"${s##*[!$' \t']}"}"
  printf '%s' "$s"
}

# A double-quoted value loses its quotes and the backslash before \ " $ `;
# a single-quoted one only its quotes; anything else stays as written.
unquote() {
  local v="$1" quote out="" c i
  if ((${#v} < 2)); then
    printf '%s' "$v"
    return
  fi
  quote="${v:0:1}"
  if [[ ("$quote" != '"' && "$quote" != "'") || "${v: -1}" != "$quote" ]]; then
    printf '%s' "$v"
    return
  fi
  v="${v:1:${#v}-2}"
  if [[ "$quote" == "'" ]]; then
    printf '%s' "$v"
    return
  fi
  for ((i = 0; i < ${#v}; i++)); do
    c="${v:i:1}"
    if [[ "$c" == "\\" && "${v:i+1:1}" == [\\\"\$\`] ]]; then
      i=$((i + 1))
      c="${v:i:1}"
    fi
    out+="$c"
  done
  printf '%s' "$out"
}

# Fills "conf" with the NAME=value lines of file $1: blank and # lines are
# skipped, so are lines without "=", a CR before the LF is dropped.
read_region_conf() {
  local line name
  conf=()
  while IFS= read -r line || [[ -n "$line" ]]; do
    line="${line%$'\r'}"
    line="$(trim_blanks "$line")"
    [[ -z "$line" || "$line" == '#'* || "$line" != *=* ]] && continue
    name="$(trim_blanks "${line%%=*}")"
    conf["$name"]="$(unquote "$(trim_blanks "${line#*=}")")"
  done <"$1"
}

# The file a file:// URL names (its path percent-decoded); fails on any
# other URL and on an encoded NUL.
url_to_path() {
  local url="$1" path out="" c i
  [[ "$url" == file://* ]] || return 1
  path="${url#file://}"
  for ((i = 0; i < ${#path}; i++)); do
    c="${path:i:1}"
    if [[ "$c" == % && "${path:i+1:2}" == [0-9A-Fa-f][0-9A-Fa-f] ]]; then
      [[ "${path:i+1:2}" != 00 ]] || return 1
      printf -v c '%b' "\\x${path:i+1:2}"
      i=$((i + 2))
    fi
    out+="$c"
  done
  [[ "$out" == /* ]] || return 1
  printf '%s' "$out"
}

# What a database was built from: the region, its extract and that file's
# size and modification time (a new download of the same region differs).
region_identity() {
  local id="$1" url="$2" extract="$3" size_mtime
  size_mtime="$(stat -c '%s %Y' -- "$extract")" || return 1
  printf 'id=%s\nurl=%s\nsize=%s\nmtime=%s' "$id" "$url" "${size_mtime% *}" "${size_mtime#* }"
}

served_identity() {
  [[ -f "$served/$marker_name" ]] || return 0
  printf '%s' "$(<"$served/$marker_name")"
}

has_served_database() {
  [[ -d "$served" ]] && [[ -n "$(ls -A -- "$served")" ]]
}

#---- Processes

# A stop must reach every child: the loader leads its own process group
# (supervisord starts it so; anyone else gets it through setsid).
ensure_own_process_group() {
  local stat
  stat="$(</proc/$$/stat)"
  stat="${stat##*) }"
  read -r _ _ pgrp _ <<<"$stat"
  if [[ "$pgrp" != "$$" ]]; then
    exec setsid "$0" "$@"
  fi
}

# A dispatcher killed by SIGKILL leaves its socket and shared memory, and
# the next one then fails to start (with exit status 0).
remove_stale_ipc() {
  rm -f -- "$served/osm3s_osm_base" "$shm_file"
}

readonly -a dispatcher_args=(--osm-base "--db-dir=$served/" --allow-duplicate-queries=yes)

start_background_dispatcher() {
  remove_stale_ipc
  dispatcher "${dispatcher_args[@]}" &
  background_dispatcher=$!
  log "The previous database keeps answering during the import (dispatcher $background_dispatcher)"
}

# Waits for the exit as its parent: the shared memory is gone once it has.
stop_background_dispatcher() {
  [[ -n "$background_dispatcher" ]] || return 0
  kill -TERM "$background_dispatcher" 2>/dev/null || true
  wait "$background_dispatcher" 2>/dev/null || true
  background_dispatcher=""
}

remove_conversion_files() {
  rm -f -- "$conversion_flag" "$preprocess_input"
}

# Fills "group_members" with the other processes of the loader's group
# (grandchildren included); reads /proc without forking, which would count.
group_members=()
find_group_members() {
  local stat_file stat pid pgrp
  group_members=()
  for stat_file in /proc/[0-9]*/stat; do
    { read -r stat <"$stat_file"; } 2>/dev/null || continue
    pid="${stat%% *}"
    stat="${stat##*) }"
    read -r _ _ pgrp _ <<<"$stat"
    if [[ "$pgrp" == "$$" && "$pid" != "$$" ]]; then
      group_members+=("$pid")
    fi
  done
}

# Ends every other process of the group, with SIGKILL after 10 s.
end_process_group() {
  local tries=0
  kill -TERM 0 2>/dev/null || true
  wait || true
  find_group_members
  while ((${#group_members[@]} > 0)); do
    tries=$((tries + 1))
    if ((tries % 200 == 0)); then
      kill -KILL "${group_members[@]}" 2>/dev/null || true
    fi
    /bin/sleep 0.05
    find_group_members
  done
}

# Supervisord's stop (or the container's) during an import: the whole
# process group ends, the partial database goes, the next start begins anew.
on_stop() {
  trap '' TERM INT HUP
  end_process_group
  rm -rf -- "$fresh" "$retired"
  remove_conversion_files
  log "Stopped; an unfinished import was discarded"
  exit 143
}

#---- Import

meta_option() {
  case "$keep_meta" in
    yes) printf '%s' --meta ;;
    attic) printf '%s' --keep-attic ;;
    *) printf '' ;;
  esac
}

# The data timestamp is not known yet when the importer starts: it is
# written into osm_base_version after the import (the importer only writes
# there what --version says, before it reads anything).
importer() {
  local meta
  meta="$(meta_option)"
  update_database "--db-dir=$fresh/" ${meta:+"$meta"} \
    "--flush-size=$flush_size" --compression-method=gz --map-compression-method=gz
}

# The extract as OSM XML on standard output, by the file's kind.
extract_as_xml() {
  local extract="$1"
  case "$extract" in
    *.osm) cat -- "$extract" ;;
    *.osm.bz2) bunzip2 -c -- "$extract" ;;
    *) osmium cat -f osm -o - -- "$extract" ;;
  esac
}

# Runs "$@" in the background and waits for it, so that a stop is handled
# at once; its status is the command's.
run_job() {
  "$@" &
  import_job=$!
  local status=0
  wait "$import_job" || status=$?
  import_job=""
  return "$status"
}

stream_pbf_into_importer() {
  local extract="$1"
  printf '[%s] Starting PBF→XML conversion, streamed into the importer...\n' "$(now)" >"$preprocess_log"
  ln -sfn -- "$extract" "$conversion_flag"
  extract_as_xml "$extract" 2>>"$preprocess_log" | importer >>"$update_log" 2>&1
}

# A preprocessing script of the user's: it gets the extract at
# planet.osm.bz2 and leaves bzip2-compressed XML there.
preprocess_with_script() {
  local script="$1" extract="$2"
  cp -- "$extract" "$preprocess_input" || return 1
  "$script" >>"$update_log" 2>&1 || return 1
  bunzip2 -c -- "$preprocess_input" | importer >>"$update_log" 2>&1
}

# OVERPASS_PLANET_PREPROCESS must name an executable file inside the
# database volume; prints its resolved path.
preprocess_script() {
  local named="$1" resolved root
  resolved="$(realpath -e -- "$named" 2>/dev/null)" || return 1
  root="$(realpath -e -- "$db_root")"
  [[ "$resolved" == "$root"/* && -f "$resolved" && -x "$resolved" ]] || return 1
  printf '%s' "$resolved"
}

is_service_preprocess_script() {
  [[ "$(<"$1")" == "$service_preprocess_script" ]]
}

fail_import() {
  log "Import failed: $*"
  rm -rf -- "$fresh"
  remove_conversion_files
  return 1
}

# The data timestamp the server reports (the last one of any object):
# osmium reads the whole extract for it, so it runs in the background
# while the import reads the extract too. A stop ends it with the group.
start_reading_timestamp() {
  local extract="$1"
  osmium fileinfo -e -g data.timestamp.last -- "$extract" >"$timestamp_file" 2>>"$update_log" &
  timestamp_job=$!
}

# Waits for the reading and sets its caller's "version" to the timestamp;
# when osmium could not read the extract or found no timestamp, fails and
# sets the caller's "why" instead.
collect_timestamp() {
  local extract="$1" status=0
  wait "$timestamp_job" || status=$?
  timestamp_job=""
  if [[ $status -ne 0 ]]; then
    why="$extract is not a readable OSM extract"
    return 1
  fi
  { IFS= read -r version || true; } <"$timestamp_file"
  rm -f -- "$timestamp_file"
  if [[ -z "$version" ]]; then
    why="$extract holds no timestamp"
    return 1
  fi
}

# Builds the database of the configured region in db.new; on failure says
# why and leaves nothing behind.
import_region() {
  local extract="$1" identity="$2" preprocess="${conf[OVERPASS_PLANET_PREPROCESS]:-}"
  local version="" why="" script status=0

  rm -rf -- "$fresh"
  remove_conversion_files
  [[ -r "$extract" ]] || { fail_import "cannot read the extract $extract"; return 1; }
  if [[ -n "$preprocess" ]]; then
    script="$(preprocess_script "$preprocess")" ||
      { fail_import "OVERPASS_PLANET_PREPROCESS=$preprocess is not an executable file under $db_root"; return 1; }
  fi
  mkdir -p -- "$fresh" || { fail_import "cannot create $fresh"; return 1; }

  start_reading_timestamp "$extract"
  if [[ -z "$preprocess" ]]; then
    log "Importing $extract"
    run_job import_extract_directly "$extract" || status=$?
  elif is_service_preprocess_script "$script"; then
    log "Converting and importing $extract"
    run_job stream_pbf_into_importer "$extract" || status=$?
    [[ $status -ne 0 ]] || printf '[%s] Conversion complete.\n' "$(now)" >>"$preprocess_log"
  else
    log "Preprocessing with $script, then importing"
    run_job preprocess_with_script "$script" "$extract" || status=$?
  fi
  remove_conversion_files
  # An unreadable extract is the cause of a failed import too: say so first.
  if ! collect_timestamp "$extract"; then
    fail_import "$why"
    return 1
  fi
  if [[ $status -ne 0 ]]; then
    fail_import "the conversion or the importer stopped with status $status (see the lines above)"
    return 1
  fi
  { printf '%s\n' "$version" >"$fresh/osm_base_version" && printf '%s\n' "$identity" >"$fresh/$marker_name"; } ||
    { fail_import "cannot write into $fresh (disk full?)"; return 1; }
  log "Import complete (data of $version)"
}

import_extract_directly() {
  local extract="$1"
  extract_as_xml "$extract" 2>>"$update_log" | importer >>"$update_log" 2>&1
}

# Stops the old dispatcher, puts the new database in its place and drops
# the old one in the background (supervisord reaps the orphan).
swap_in_fresh_database() {
  stop_background_dispatcher
  rm -rf -- "$retired"
  if [[ -d "$served" ]]; then
    mv -- "$served" "$retired"
  fi
  mv -- "$fresh" "$served"
  (rm -rf -- "$retired" &)
}

#---- Serving

serve() {
  stop_background_dispatcher
  remove_stale_ipc
  log "Starting the dispatcher on $served"
  trap - TERM INT HUP
  exec dispatcher "${dispatcher_args[@]}"
}

# Nothing to serve: stay up (and stoppable) until an activation restarts us.
idle() {
  trap - TERM INT HUP
  exec sleep infinity
}

#---- Main

main() {
  ensure_own_process_group "$@"
  trap on_stop TERM INT HUP
  rm -rf -- "$fresh"
  remove_conversion_files

  if [[ ! -f "$db_root/region.conf" ]]; then
    if has_served_database; then
      log "No region.conf; serving the database already there"
      serve
    fi
    log "No region.conf in $db_root: waiting for a region to be activated"
    idle
  fi

  log_to_file=true
  trim_update_log
  read_region_conf "$db_root/region.conf"
  local id="${conf[REGION_ID]:-}" url="${conf[OVERPASS_PLANET_URL]:-}" extract identity
  log "Region asked for: ${id:-(no REGION_ID)} from ${url:-(no OVERPASS_PLANET_URL)}"

  if ! extract="$(url_to_path "$url")"; then
    log "Import failed: OVERPASS_PLANET_URL must be a file:// URL of the extract"
  elif ! identity="$(region_identity "$id" "$url" "$extract")"; then
    log "Import failed: the extract $extract does not exist"
  elif [[ "$identity" == "$(served_identity)" ]]; then
    log "The database already holds region $id"
    serve
  else
    if has_served_database; then
      start_background_dispatcher
    fi
    if import_region "$extract" "$identity"; then
      swap_in_fresh_database
      log "Region $id is in place"
      serve
    fi
  fi

  if has_served_database; then
    log "Keeping the previous database"
    serve
  fi
  idle
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  main "$@"
fi
