#!/usr/bin/env bash
# End to end: the three containers of deploy/compose.yaml (plus a loopback
# extract server, nginx) started by deploy/deploy.sh, the command behind
# `make deploy`, with settings it writes, and driven through the service's
# API as a user would, with the login on: the API refuses a request without
# it, the health check needs none; the catalogue lists the extract server's
# nginx listing; add a region, download and verify it, activate it, query
# the Overpass API; switch to a second region while the first answers, the
# import's progress rising; a corrupt third one fails, its region says why
# and the second stays served; the service restarts with the same regions;
# a killed dispatcher comes back; a restart lost on the way to supervisord
# is sent again by the service; a region served before, activated while the
# Overpass container is paused, is taken up once it goes on; a region that follows an updates directory
# gets its changes applied in order, waits for one announced but missing,
# and the status tells the lag, and is_in answers from its areas; each
# container runs as
# its own user, and neither the service's state file nor aria2's session is
# reachable from another container. Removes exactly what it made (project
# mapkeeper-e2e, with its volumes).
#
# Settings: E2E_KEEP=1 leaves the containers up; E2E_PORT and
# E2E_OVERPASS_PORT choose the loopback ports; OVERPASS_SOURCE the Overpass
# API source tarball (default: beside this checkout).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
readonly project="mapkeeper-e2e"
readonly port="${E2E_PORT:-18480}"
readonly overpass_port="${E2E_OVERPASS_PORT:-18481}"
readonly api="http://127.0.0.1:$port/v1/api"
readonly overpass="http://127.0.0.1:$overpass_port/api/interpreter"
readonly wait_seconds=180

# Root here may not raise resource limits: see deploy/containers.conf.
export CONTAINERS_CONF="$root/deploy/containers.conf"
work=""
started_at="$(date +%s)"

log() { printf '[%s] %s\n' "$(date -u '+%H:%M:%S')" "$*" >&2; }
die() {
  log "FAILED: $*"
  exit 1
}

#---- Set-up and clean-up

# What the test itself uses; deploy.sh installs the containers' tools.
install_missing() {
  "$root/scripts/install-missing.sh" osmium-tool jq curl
}

deploy() {
  "$root/deploy/deploy.sh" "$@" --env-file "$work/e2e.env" --project "$project" \
    --compose-file "$here/compose.test.yaml"
}

tear_down() {
  deploy down --volumes 2>/dev/null || true
}

on_exit() {
  local status=$?
  if [[ $status -ne 0 ]]; then
    log "Service logs:"
    podman logs --tail 30 "${project}_mapkeeper_1" >&2 2>&1 || true
    log "Overpass container logs:"
    podman logs --tail 40 "${project}_overpass-api_1" >&2 2>&1 || true
  fi
  if [[ -z "${E2E_KEEP:-}" ]]; then
    tear_down
    [[ -z "$work" ]] || rm -rf -- "$work"
  else
    log "Kept running; for bench/overpass_switch.sh: export E2E_EXTRACTS=$work/extracts E2E_AUTH=${AUTH_USER:-}:${AUTH_PASSWORD:-}"
    log "To remove: deploy/deploy.sh down --volumes --env-file $work/e2e.env --project $project --compose-file $here/compose.test.yaml"
  fi
  log "Took $(($(date +%s) - started_at)) s"
}

#---- Extracts

# An OSM XML extract of $2 nodes around longitude $3, with the data
# timestamp $4; node ids start at $5. Scattered at random, so that the PBF
# is about as large as a real extract of as many nodes (2,000,000: 12 MB)
# and its import is long enough for its progress to be seen rising.
write_osm() {
  local file="$1" nodes="$2" lon="$3" timestamp="$4" first_id="$5"
  awk -v n="$nodes" -v lon="$lon" -v ts="$timestamp" -v first="$first_id" 'BEGIN {
    srand(first)
    print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    print "<osm version=\"0.6\" generator=\"e2e\">"
    for (i = 0; i < n; i++) {
      printf "  <node id=\"%d\" version=\"1\" timestamp=\"%s\" changeset=\"1\" uid=\"1\" user=\"e2e\" lat=\"%.7f\" lon=\"%.7f\">", first + i, ts, 42.5 + rand() * 0.1, lon + rand() * 0.1
      if (i < 3) printf "<tag k=\"name\" v=\"node %d\"/>", first + i
      print "</node>"
    }
    printf "  <way id=\"%d\" version=\"1\" timestamp=\"%s\" changeset=\"1\" uid=\"1\" user=\"e2e\">", first, ts
    printf "<nd ref=\"%d\"/><nd ref=\"%d\"/><tag k=\"highway\" v=\"residential\"/></way>\n", first, first + 1
    print "</osm>"
  }' >"$file"
}

make_extracts() {
  local dir="$work/extracts"
  mkdir -p "$dir"
  chmod 755 "$work" "$dir"
  write_osm "$work/a.osm" 50 1.5 2026-01-02T03:04:05Z 1
  write_osm "$work/b.osm" "${E2E_B_NODES:-2000000}" 7.5 2026-02-03T04:05:06Z 1000001
  osmium cat -O -o "$dir/e2e-a.osm.pbf" "$work/a.osm"
  osmium cat -O -o "$dir/e2e-b.osm.pbf" "$work/b.osm"
  head -c 4096 /dev/urandom >"$dir/e2e-c.osm.pbf"
  local f
  for f in "$dir"/*.osm.pbf; do
    (cd "$dir" && md5sum "$(basename "$f")" >"$(basename "$f").md5")
  done
  chmod 644 "$dir"/*.osm.pbf "$dir"/*.md5
  make_update_extracts
  # A continent's directory for the catalogue, listed by nginx.
  mkdir -m 755 "$dir/europe"
  ln "$dir"/e2e-[ab].osm.pbf "$dir/e2e-a.osm.pbf.md5" "$dir/europe/"
}

# A region that follows an updates directory: its extract's header says it
# ends with change 998; changes 999 and 1000 (across a directory) are
# published, 1001 comes later. Day by day: node 2000001 renamed, node
# 2000002 deleted, node 2000004 added. The changes are derived from the
# days' extracts by osmium, as an extract server derives them.
write_day() {
  local file="$1" day="$2"
  awk -v day="$day" 'BEGIN {
    print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    print "<osm version=\"0.6\" generator=\"e2e\">"
    for (i = 1; i <= 4; i++) {
      # Each version keeps the day it was made: unchanged objects stay equal.
      id = 2000000 + i; version = 1; made = 1; name = "u" i
      if (i == 1 && day >= 1) { version = 2; made = 2; name = "u1 renamed" }
      if (i == 2 && day >= 2) continue
      if (i == 4) { if (day < 3) continue; made = 4 }
      printf "  <node id=\"%d\" version=\"%d\" timestamp=\"2026-03-0%dT00:00:00Z\" changeset=\"%d\" uid=\"1\" user=\"e2e\" lat=\"%.4f\" lon=\"9.5\">", id, version, made, made, 42.5 + i * 0.001
      printf "<tag k=\"name\" v=\"%s\"/></node>\n", name
    }
    # A town boundary around them, for area queries.
    split("42.49 42.49 42.51 42.51", lat); split("9.49 9.51 9.51 9.49", lon)
    for (c = 1; c <= 4; c++) {
      printf "  <node id=\"%d\" version=\"1\" timestamp=\"2026-03-01T00:00:00Z\" changeset=\"1\" uid=\"1\" user=\"e2e\" lat=\"%s\" lon=\"%s\"/>\n", 2000100 + c, lat[c], lon[c]
    }
    print "  <way id=\"2000001\" version=\"1\" timestamp=\"2026-03-01T00:00:00Z\" changeset=\"1\" uid=\"1\" user=\"e2e\"><nd ref=\"2000101\"/><nd ref=\"2000102\"/><nd ref=\"2000103\"/><nd ref=\"2000104\"/><nd ref=\"2000101\"/></way>"
    print "  <relation id=\"2000001\" version=\"1\" timestamp=\"2026-03-01T00:00:00Z\" changeset=\"1\" uid=\"1\" user=\"e2e\"><member type=\"way\" ref=\"2000001\" role=\"outer\"/><tag k=\"type\" v=\"boundary\"/><tag k=\"boundary\" v=\"administrative\"/><tag k=\"admin_level\" v=\"8\"/><tag k=\"name\" v=\"U Town\"/></relation>"
    print "</osm>"
  }' >"$file"
}

# Publishes change $1 (from day $2 - 1 to day $2) into the updates directory.
change_path() {
  local sequence="$1"
  printf '%s/%03d/%03d/%03d' "$work/extracts/e2e-u-updates" $((sequence / 1000000)) \
    $((sequence / 1000 % 1000)) $((sequence % 1000))
}

# Writes the published point of change $1, dated day $2.
write_change_point() {
  local sequence="$1" day="$2"
  printf 'sequenceNumber=%s\ntimestamp=2026-03-0%sT00\\:00\\:00Z\n' "$sequence" "$((day + 1))" \
    >"$(change_path "$sequence").state.txt"
}

publish_change() {
  local sequence="$1" day="$2" path
  path="$(change_path "$sequence")"
  mkdir -p "$(dirname "$path")"
  osmium derive-changes --increment-version -O -o "$path.osc.gz" "$work/u$((day - 1)).osm" "$work/u$day.osm"
  write_change_point "$sequence" "$day"
  chmod -R a+rX "$work/extracts/e2e-u-updates"
}

announce_change() {
  local sequence="$1" day="$2"
  printf 'sequenceNumber=%s\ntimestamp=2026-03-0%sT00\\:00\\:00Z\n' "$sequence" "$((day + 1))" \
    >"$work/extracts/e2e-u-updates/state.txt"
}

# Publishes the extract e2e-u.osm.pbf (and its MD5 file) as of day $1, its
# header naming change $2.
publish_u_extract() {
  local day="$1" sequence="$2"
  osmium cat -O -o "$work/extracts/e2e-u.osm.pbf" "$work/u$day.osm" \
    --output-header=osmosis_replication_base_url=http://extracts/e2e-u-updates \
    --output-header=osmosis_replication_sequence_number="$sequence" \
    --output-header=osmosis_replication_timestamp="2026-03-0$((day + 1))T00:00:00Z"
  (cd "$work/extracts" && md5sum e2e-u.osm.pbf >e2e-u.osm.pbf.md5)
  chmod 644 "$work/extracts"/e2e-u.osm.pbf*
}

make_update_extracts() {
  local day
  for day in 0 1 2 3; do write_day "$work/u$day.osm" "$day"; done
  publish_u_extract 0 998
  publish_change 999 1
  publish_change 1000 2
  announce_change 1000 2
}

#---- The service's API

# GET or POST on the service with the login, as a browser on the same
# origin would. Fails on any status but 200, saying it and the reply on
# standard error.
call() {
  local method="$1" path="$2" body="${3:-}" reply status
  reply="$(curl -sS -X "$method" -u "$AUTH_USER:$AUTH_PASSWORD" \
    ${body:+-H 'Content-Type: application/json' -d "$body"} \
    -w '\n%{http_code}' "$api$path")" || return 1
  status="${reply##*$'\n'}"
  reply="${reply%$'\n'*}"
  if [[ "$status" != 200 ]]; then
    printf '%s %s: %s %s\n' "$method" "$path" "$status" "$reply" >&2
    return 1
  fi
  printf '%s\n' "$reply"
}

# The service answers requests before aria2 is up; adding waits for it.
add_region() {
  local id="$1" deadline=$(($(date +%s) + wait_seconds))
  until call POST /regions "{\"region_id\":\"$id\",\"planet_url\":\"http://extracts/$id.osm.pbf\",\"name\":\"E2E $id\"}" >/dev/null 2>"$work/add.err"; do
    (($(date +%s) < deadline)) || die "adding $id: $(<"$work/add.err")"
    sleep 1
  done
}

# The health check the service's image runs, from outside.
service_up() { [[ "$(curl -sS "http://127.0.0.1:$port/healthz")" == ok ]] && echo up; }

# The HTTP status of an API request sent with the credentials $1 ("" for none).
status_with_login() {
  curl -sS -o /dev/null -w '%{http_code}' ${1:+-u "$1"} "$api/regions"
}

region_status() {
  call GET /regions | jq -r --arg id "$1" '.active[] | select(.id == $id) | .status'
}

# Polls $1 (a command) until its output matches $2 or time runs out.
await() {
  local what="$1" want="$2" deadline got=""
  deadline=$(($(date +%s) + wait_seconds))
  while (($(date +%s) < deadline)); do
    got="$($what 2>/dev/null || true)"
    # shellcheck disable=SC2053 # the expectation is a pattern
    [[ "$got" == $want ]] && return 0
    sleep 0.2
  done
  die "$what: waited ${wait_seconds}s for '$want', last '$got'"
}

overpass_status() { call GET /overpass/status | jq -r '.status + " " + .data_timestamp'; }

add_and_download() {
  local id="$1"
  log "Adding region $id"
  add_region "$id"
  await "region_status $id" downloaded
  log "Region $id downloaded and verified"
}

activate() {
  log "Activating region $1"
  call POST "/regions/$1/activate" >/dev/null
}

#---- The Overpass API

# The Overpass API's answer to query $1 put through jq filter $2, or "down".
overpass_answer() {
  local body
  body="$(curl -sS -G --data-urlencode "data=$1" "$overpass" 2>/dev/null)" || {
    echo down
    return
  }
  jq -r "$2" <<<"$body" 2>/dev/null || echo down
}

# The ids of the named nodes the Overpass API answers with, or "down".
named_nodes() {
  overpass_answer '[out:json];node[name];out ids;' '[.elements[].id] | sort | map(tostring) | join(",")'
}

# Counts the answers of $1 among the named-node queries made until the
# file $2 appears; prints "answers failures".
probe_until() {
  local want="$1" stop="$2" ok=0 bad=0
  while [[ ! -e "$stop" ]]; do
    if [[ "$(named_nodes)" == "$want" ]]; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
  done
  echo "$ok $bad"
}

# (grep reads to the end: "grep -q" would stop at the first match and, with
# pipefail, jq's broken pipe would fail the whole line.)
logs_mention() {
  call GET /overpass/logs | jq -r '.logs[]' | grep -- "$1" >/dev/null
}

#---- The scenario

login() {
  [[ "$(status_with_login "")" == 401 ]] || die "without a login the API answers $(status_with_login "")"
  [[ "$(status_with_login "$AUTH_USER:wrong")" == 401 ]] || die "a wrong password is not refused"
  [[ "$(status_with_login "$AUTH_USER:$AUTH_PASSWORD")" == 200 ]] || die "the login is refused"
  podman healthcheck run "${project}_mapkeeper_1" >/dev/null || die "the image's health check fails"
  log "The API asks for the login; the health check needs none"
}

first_region() {
  add_and_download e2e-a
  activate e2e-a
  await overpass_status "running 2026-01-02T03:04:05Z"
  [[ "$(named_nodes)" == "1,2,3" ]] || die "region a answers $(named_nodes)"
  log "Region e2e-a answers queries"
}

second_region() {
  add_and_download e2e-b
  local stop="$work/switch-done" counts seen_preprocessing=no
  probe_until "1,2,3" "$stop" >"$work/probe" &
  local prober=$!
  activate e2e-b
  local deadline=$(($(date +%s) + wait_seconds)) status progress percents=""
  while (($(date +%s) < deadline)); do
    status="$(overpass_status || true)"
    [[ "$status" != preprocessing* ]] || seen_preprocessing=yes
    progress="$(import_progress || true)"
    if [[ "$progress" == "importing e2e-b "* ]]; then
      [[ " $percents " == *" ${progress##* } "* ]] || percents+=" ${progress##* }"
    fi
    [[ "$status" != "running 2026-02-03T04:05:06Z" ]] || break
    sleep 0.1
  done
  touch "$stop"
  wait "$prober"
  counts="$(<"$work/probe")"
  [[ "$status" == "running 2026-02-03T04:05:06Z" ]] || die "after switching to e2e-b: $status"
  log "Status went through preprocessing: $seen_preprocessing; the import's progress read:$percents"
  progress_rose "$percents" || die "the import's progress did not rise while e2e-b was imported:$percents"
  [[ "$(serving_region)" == e2e-b ]] || die "the service says $(serving_region) is served"
  ((${counts% *} > 0)) || die "region a did not answer during the import of e2e-b ($counts)"
  log "During the import, region a answered $((${counts% *})) queries, $((${counts#* })) failed"
  [[ "$(named_nodes)" == "1000001,1000002,1000003" ]] || die "region b answers $(named_nodes)"
  log "Region e2e-b answers; region a's nodes are gone"
}

corrupt_region() {
  add_and_download e2e-c
  activate e2e-c
  await "logs_mention_failure" yes
  [[ "$(named_nodes)" == "1000001,1000002,1000003" ]] || die "after the failed import: $(named_nodes)"
  await overpass_status "running 2026-02-03T04:05:06Z"
  await "region_field e2e-c import_error" "*is not a readable OSM extract"
  [[ "$(region_field e2e-b serving)" == true ]] || die "e2e-b is not marked as served"
  [[ "$(import_progress)" == "failed "* ]] || die "the import shows as $(import_progress)"
  log "The corrupt extract failed to import; the logs, its region and the status say why; e2e-b still answers"
}

# A restart that never reaches supervisord (the Overpass container cut off
# from the network meanwhile) is sent again by the service.
lost_restart_healed() {
  local network="${project}_default" container="${project}_overpass-api_1"
  podman network disconnect "$network" "$container"
  activate e2e-a
  await "service_log_mentions Dispatcher.restart.signal" yes
  podman network connect --alias overpass-api "$network" "$container"
  await serving_region e2e-a
  [[ "$(service_log_mentions "restarting the dispatcher again")" == yes ]] ||
    die "e2e-a is served, but not through a restart sent again"
  await named_nodes "1,2,3"
  log "A lost restart was sent again; e2e-a is served"
}

# The Overpass container paused for 45 s (every process stopped, the
# kernel still taking connections, so the service's calls to supervisord
# time out and are carried out late) while a region served before is
# activated, after another import failed: once it goes on, the dispatcher
# runs again and takes the region up.
paused_activation_healed() {
  local container="${project}_overpass-api_1"
  activate e2e-c
  await "region_field e2e-c import_error" "*is not a readable OSM extract"
  log "The corrupt extract failed again; e2e-a is served"
  podman pause "$container" >/dev/null
  activate e2e-b
  sleep 45 # the pause itself
  podman unpause "$container" >/dev/null
  log "The Overpass container was paused for 45 s while e2e-b was activated"
  await serving_region e2e-b
  await named_nodes "1000001,1000002,1000003"
  await overpass_status "running 2026-02-03T04:05:06Z"
  log "After the pause the dispatcher runs and e2e-b is served"
}

#---- What the Overpass side tells

# The running or failed import as the service tells it ("stage region
# percent"), or nothing when there is none.
import_progress() {
  call GET /overpass/status |
    jq -r 'if .import then .import.stage + " " + .import.region + " " + (.import.percent | tostring) else "" end'
}

# Whether the percents read ($1, blank-separated) rose: two values at least,
# each above the one before.
progress_rose() {
  local -a seen
  read -r -a seen <<<"$1"
  ((${#seen[@]} >= 2)) || return 1
  local i
  for ((i = 1; i < ${#seen[@]}; i++)); do
    ((seen[i] > seen[i - 1])) || return 1
  done
}

# The region whose database answers queries, as the dashboard's status tells
# it (a request that also lets the service notice a lost restart).
serving_region() { call GET /status | jq -r '.overpass.serving_region // ""'; }

region_field() {
  call GET /regions | jq -r --arg id "$1" --arg key "$2" '.active[] | select(.id == $id) | .[$key] // "" | tostring'
}

# (grep reads to the end, as in logs_mention.)
service_log_mentions() { podman logs "${project}_mapkeeper_1" 2>&1 | grep -- "$1" >/dev/null && echo yes; }

logs_mention_failure() { logs_mention "Import failed: .*e2e-c.osm.pbf" && echo yes; }

region_list() { call GET /regions | jq -c '[.active[] | {id, status}] | sort_by(.id)'; }

restart_service() {
  local before
  before="$(region_list)"
  podman restart "${project}_mapkeeper_1" >/dev/null 2>&1
  await service_up up
  [[ "$(region_list)" == "$before" ]] || die "after a restart the service lists $(region_list), not $before"
  log "After a restart the service lists the same regions: $before"
}

kill_dispatcher() {
  local pid
  pid="$(podman exec "${project}_overpass-api_1" bash -c \
    'for p in /proc/[0-9]*; do [[ "$(tr "\0" " " <"$p/cmdline" 2>/dev/null)" != "dispatcher --osm-base "* ]] || echo "${p#/proc/}"; done')"
  [[ -n "$pid" ]] || die "no dispatcher process found"
  podman exec "${project}_overpass-api_1" bash -c 'kill -KILL "$1"' _ "$pid"
  await named_nodes "1000001,1000002,1000003"
  log "A dispatcher killed with SIGKILL was restarted and answers"
}

# The Overpass side's view of region e2e-u's nodes: "id:name" sorted.
u_nodes() {
  overpass_answer '[out:json];node[name~"^u"];out;' '[.elements[] | "\(.id):\(.tags.name)"] | sort | join(",")'
}

# The names of the areas around the e2e-u nodes.
u_areas() {
  overpass_answer '[out:json];is_in(42.5,9.5);area._[name];out;' '[.elements[].tags.name] | sort | join(",")'
}

# The status's replication object: "state sequence upstream_sequence lag_seconds".
replication() {
  call GET /status | jq -r '.overpass.replication | if . then "\(.state) \(.sequence) \(.upstream_sequence) \(.lag_seconds)" else "none" end'
}

# A region that follows its updates directory: the changes after its
# extract's header are applied in order, across a directory; a change
# announced but not there yet is waited for, the lag shown meanwhile;
# changes.log tells each step.
updates_region() {
  log "Adding region e2e-u, which follows e2e-u-updates/"
  local deadline=$(($(date +%s) + wait_seconds))
  until call POST /regions '{"region_id":"e2e-u","planet_url":"http://extracts/e2e-u.osm.pbf","diff_url":"http://extracts/e2e-u-updates/","name":"E2E e2e-u"}' >/dev/null 2>"$work/add.err"; do
    (($(date +%s) < deadline)) || die "adding e2e-u: $(<"$work/add.err")"
    sleep 1
  done
  await "region_status e2e-u" downloaded
  activate e2e-u
  await u_nodes "2000001:u1 renamed,2000003:u3"
  [[ "$(u_areas)" == "U Town" ]] || die "is_in answers '$(u_areas)', not the town built into areas at the import"
  log "is_in answers from the areas built at the import"
  await replication "ok 1000 1000 0"
  logs_mention "Applied changes 999 to 1000" || die "changes.log does not tell the changes applied"
  log "Changes 999 and 1000 (across a directory) were applied after the extract's 998"
  announce_change 1001 3
  await replication "retrying 1000 1001 86400"
  log "Change 1001 announced but not there: retrying, one day behind"
  publish_change 1001 3
  await u_nodes "2000001:u1 renamed,2000003:u3,2000004:u4"
  await replication "ok 1001 1001 0"
  log "Change 1001 was fetched again once published and applied"
}

replication_state() { call GET /status | jq -r '.overpass.replication.state // "none"'; }

# A state.txt behind the change applied (a lagging mirror) is looked at
# again later; a directory that dates the applied change otherwise is
# another stream, and stops the updates. Updates that stopped are taken up
# again by a re-import of the region: its extract downloaded anew and
# imported beside the served database, which answers meanwhile.
reimported_region() {
  announce_change 5 3
  await replication_state retrying
  log "The updates directory's state.txt fell behind: looked at again later"
  write_change_point 1001 1
  await replication_state stopped
  log "The updates directory was replaced: updates stopped"
  publish_u_extract 3 1001
  write_change_point 1001 3
  announce_change 1001 3
  call POST /regions/e2e-u/reimport >/dev/null
  [[ "$(u_nodes)" == "2000001:u1 renamed,2000003:u3,2000004:u4" ]] ||
    die "the served database stopped answering when the re-import began"
  await replication "ok 1001 1001 0"
  await "region_status e2e-u" active
  [[ "$(service_log_mentions "Re-importing region e2e-u")" == yes ]] ||
    die "the service's log does not tell the re-import"
  log "The re-imported region follows its updates again"
}

#---- The deployment

# Settings written by the deploy command, with the test's login and ports.
write_settings() {
  deploy settings
  sed -i -e "s/^AUTH_USER=.*/AUTH_USER=e2e/" -e "s/^MAPKEEPER_PUBLISH=.*/MAPKEEPER_PUBLISH=127.0.0.1:$port/" \
    "$work/e2e.env"
  AUTH_USER="$(sed -n 's/^AUTH_USER=//p' "$work/e2e.env")"
  AUTH_PASSWORD="$(sed -n 's/^AUTH_PASSWORD=//p' "$work/e2e.env")"
  [[ "$AUTH_PASSWORD" =~ ^[0-9a-f]{32}$ ]] || die "the deploy command wrote no password: '$AUTH_PASSWORD'"
}

# The extract server's nginx listing of europe/, as the catalogue reads it.
catalogue() {
  local reply
  reply="$(call GET /continents/europe/countries)" || die "the catalogue: $reply"
  jq -e '[.countries[].filename] == ["e2e-a.osm.pbf", "e2e-b.osm.pbf"]
    and all(.countries[]; (.updated_at | test("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}$"))
                          and (.size | test("^[0-9.]+[KMG]?$")))' <<<"$reply" >/dev/null ||
    die "the catalogue lists $reply"
  log "The catalogue reads the nginx listing: $(jq -c '[.countries[] | [.name, .size]]' <<<"$reply")"
}

in_container() {
  local service="$1"
  shift
  podman exec "${project}_${service}_1" "$@"
}

# Paths named $2 anywhere in container $1, but in /proc and /sys.
find_in_container() {
  podman exec --user root "${project}_$1_1" \
    find / \( -path /proc -o -path /sys \) -prune -o -name "$2" -print 2>/dev/null || true
}

# Each image's own user; the service's state file and aria2's session only
# in their owner's container, at mode 0600; the downloads shared through
# their group.
isolation() {
  local users
  users="$(in_container aria2 id -u) $(in_container mapkeeper id -u) $(in_container overpass-api id -u overpass)"
  [[ "$(tr ' ' '\n' <<<"$users" | sort -u | wc -l)" == 3 ]] || die "the containers share a uid: $users"
  [[ "$(in_container mapkeeper stat -c '%a %U' /state/region.json)" == "600 mapkeeper" ]] ||
    die "region.json: $(in_container mapkeeper stat -c '%a %U' /state/region.json)"
  [[ "$(in_container aria2 stat -c '%a %U' /var/lib/aria2/aria2.session)" == "600 aria2" ]] ||
    die "aria2's session: $(in_container aria2 stat -c '%a %U' /var/lib/aria2/aria2.session)"
  local service found
  for service in aria2 overpass-api; do
    found="$(find_in_container "$service" region.json)"
    [[ -z "$found" ]] || die "the service's state file is in the $service container: $found"
  done
  for service in mapkeeper overpass-api; do
    found="$(find_in_container "$service" '*aria2.session*')"
    [[ -z "$found" ]] || die "aria2's session is in the $service container: $found"
  done
  [[ "$(in_container aria2 stat -c '%a %G' /downloads/e2e-b.osm.pbf)" == "640 downloads" ]] ||
    die "a download: $(in_container aria2 stat -c '%a %G' /downloads/e2e-b.osm.pbf)"
  [[ "$(in_container overpass-api stat -c '%a %U %G' /db)" == "2770 overpass db" ]] ||
    die "/db: $(in_container overpass-api stat -c '%a %U %G' /db)"
  log "Each container has its own user ($users); region.json and aria2's session are 0600 and in their owner's container only"
}

main() {
  install_missing
  work="$(mktemp -d)"
  trap on_exit EXIT
  chmod 755 "$work"
  # Compose reads these even to take a project down.
  export E2E_EXTRACTS="$work/extracts" E2E_NGINX_CONF="$here/extracts-nginx.conf" \
    E2E_OVERPASS_PUBLISH="127.0.0.1:$overpass_port" \
    OVERPASS_SOURCE="${OVERPASS_SOURCE:-$root/../shared/overpass/osm-3s_v0.7.62.tar.gz}"
  [[ -f "$OVERPASS_SOURCE" || -f "$root/deploy/overpass-api/source/osm-3s_v0.7.62.tar.gz" ]] ||
    die "no Overpass API source tarball: set OVERPASS_SOURCE to osm-3s_v0.7.62.tar.gz"
  [[ -f "$OVERPASS_SOURCE" ]] || unset OVERPASS_SOURCE
  make_extracts
  write_settings
  tear_down
  log "Deploying (project $project)"
  deploy up
  await service_up up
  await overpass_status "waiting_for_data *"
  log "The service answers; Overpass waits for data"
  login
  catalogue
  first_region
  second_region
  corrupt_region
  restart_service
  kill_dispatcher
  lost_restart_healed
  paused_activation_healed
  updates_region
  reimported_region
  isolation
  log "PASSED"
}

main "$@"
