#!/usr/bin/env bash
# Takes this machine to a running, healthy MapKeeper deployment, or stops it
# (`make deploy`, `make deploy-down`).
#
#   deploy/deploy.sh [up]               check the settings (writing them with
#                                       random secrets when there are none),
#                                       install what is missing, build the
#                                       images, start the project and wait
#                                       until every container is healthy
#   deploy/deploy.sh down [--volumes]   stop the project; --volumes removes
#                                       its volumes too (regions, database,
#                                       downloads)
#   deploy/deploy.sh settings           only write and check the settings
#
# Options (before or after the command):
#   --env-file FILE      the settings (default deploy/.env); never overwritten
#   --project NAME       the compose project (default mapkeeper)
#   --compose-file FILE  a compose file applied over deploy/compose.yaml
#                        (repeatable)
#
# Uses docker compose where the machine has it, else podman and
# podman-compose (installed with apt-get when missing); MAPKEEPER_ENGINE
# (podman or docker) chooses. Exits non-zero, with the failing container's
# last log lines, when anything does not come up within
# MAPKEEPER_WAIT_SECONDS (300).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
readonly here root
readonly base_image="debian:bookworm-slim"
readonly overpass_tarball="osm-3s_v0.7.62.tar.gz"
readonly required_settings=(ARIA2_RPC_SECRET SUPERVISORD_USER SUPERVISORD_PASSWORD)
readonly wait_seconds="${MAPKEEPER_WAIT_SECONDS:-300}"
# A graceful stop: an import in progress is discarded, the service saves.
readonly stop_seconds=30

command="up"
env_file="$here/.env"
project="mapkeeper"
compose_files=("$here/compose.yaml")
remove_volumes=false
settings_written=false
engine=""
work=""
declare -A settings=()

#---- Logging

log() { printf '[%s] %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S')" "$*" >&2; }

die() {
  log "error: $*"
  exit 1
}

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
  exit 2
}

#---- Arguments

parse_arguments() {
  while (($# > 0)); do
    case "$1" in
      up | down | settings) command="$1" ;;
      --volumes) remove_volumes=true ;;
      --env-file) env_file="$(absolute_path "${2:?--env-file needs a file}")" && shift ;;
      --project) project="${2:?--project needs a name}" && shift ;;
      --compose-file) compose_files+=("$(absolute_path "${2:?--compose-file needs a file}")") && shift ;;
      -h | --help) usage ;;
      *) log "unknown argument: $1" && usage ;;
    esac
    shift
  done
  [[ "$project" =~ ^[a-z0-9][a-z0-9_-]*$ ]] || die "--project: lower-case letters, digits, _ and - only"
}

absolute_path() {
  local path="$1"
  [[ "$path" == /* ]] || path="$PWD/$path"
  printf '%s' "$path"
}

#---- Settings

random_secret() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# Writes the settings file from example.env with random secrets and a login
# when there is none. A file that exists is never replaced, not even one
# made by someone else meanwhile: the new file is linked into place, which
# fails when the name is taken.
write_settings() {
  [[ ! -e "$env_file" ]] || return 0
  local draft
  draft="$(mktemp "$env_file.XXXXXX")"
  chmod 600 "$draft"
  sed -e "s/^ARIA2_RPC_SECRET=\$/ARIA2_RPC_SECRET=$(random_secret)/" \
    -e "s/^SUPERVISORD_PASSWORD=\$/SUPERVISORD_PASSWORD=$(random_secret)/" \
    -e "s/^AUTH_USER=\$/AUTH_USER=admin/" \
    -e "s/^AUTH_PASSWORD=\$/AUTH_PASSWORD=$(random_secret)/" \
    "$here/example.env" >"$draft"
  if ln "$draft" "$env_file" 2>/dev/null; then
    settings_written=true
    log "Wrote $env_file with random secrets and a login (mode 0600; keep it private)"
  fi
  rm -f "$draft"
}

trim() {
  local s="$1"
  s="${s#"${s%%[![:space:]]*}"}"
  s="${s%"${s##*[![:space:]]}"}"
  printf '%s' "$s"
}

# A value (with no blanks around it) as compose reads it: one pair of
# matching quotes removed; in an unquoted value a "#" at the start or after
# a blank starts a comment.
unquote() {
  local v="$1"
  if [[ ${#v} -ge 2 && ("$v" == \"*\" || "$v" == \'*\') ]]; then
    printf '%s' "${v:1:${#v}-2}"
  elif [[ "$v" != '#'* ]]; then
    trim "${v%%[[:space:]]#*}"
  fi
}

# Reads the NAME=value lines of the settings file as data (never sourced):
# blank lines and # lines are skipped, "export " before a name is dropped.
read_settings() {
  local line name number=0
  [[ -r "$env_file" ]] || die "cannot read $env_file"
  while IFS= read -r line || [[ -n "$line" ]]; do
    number=$((number + 1))
    line="$(trim "${line%$'\r'}")"
    [[ -z "$line" || "$line" == '#'* ]] && continue
    line="${line#export }"
    [[ "$line" =~ ^([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*=(.*)$ ]] ||
      die "$env_file, line $number: not NAME=value"
    name="${BASH_REMATCH[1]}"
    settings["$name"]="$(unquote "$(trim "${BASH_REMATCH[2]}")")"
  done <"$env_file"
}

# Refuses what would start containers that cannot work: an empty secret
# (compose lets an empty value through where it is set but empty), half a
# login, or a supervisord login that would break the URL it goes into.
check_settings() {
  local name
  for name in "${required_settings[@]}"; do
    [[ -n "${settings[$name]:-}" ]] ||
      die "$name is empty in $env_file: set it (for example: $name=$(random_secret))"
  done
  for name in "${!settings[@]}"; do
    [[ "${settings[$name]}" != *[[:cntrl:]]* ]] || die "$name in $env_file holds a control character"
  done
  if [[ -n "${settings[AUTH_USER]:-}" && -z "${settings[AUTH_PASSWORD]:-}${settings[AUTH_PASSWORD_FILE]:-}" ]]; then
    die "AUTH_PASSWORD is empty in $env_file while AUTH_USER is set: set both, or neither for no login"
  fi
  if [[ -z "${settings[AUTH_USER]:-}" && -n "${settings[AUTH_PASSWORD]:-}" ]]; then
    die "AUTH_USER is empty in $env_file while AUTH_PASSWORD is set: set both, or neither for no login"
  fi
  [[ "${settings[SUPERVISORD_USER]}" != *[:/?#@]* ]] ||
    die "SUPERVISORD_USER may not hold : / ? # @ (it goes into a URL)"
  [[ "${settings[SUPERVISORD_PASSWORD]}" != *[/?#@]* ]] ||
    die "SUPERVISORD_PASSWORD may not hold / ? # @ unless percent-encoded (it goes into a URL)"
}

export_settings() {
  local name
  for name in "${!settings[@]}"; do
    export "$name=${settings[$name]}"
  done
}

# podman-compose 1.0.3 reads the .env beside the compose file over the
# environment: settings from another file would lose to it.
check_settings_reach_compose() {
  [[ "$engine" == podman && "$env_file" != "$here/.env" && -e "$here/.env" ]] || return 0
  die "podman-compose reads $here/.env over the settings of $env_file: move $here/.env away first"
}

#---- The container engine

choose_engine() {
  if [[ -n "${MAPKEEPER_ENGINE:-}" ]]; then
    engine="$MAPKEEPER_ENGINE"
  elif command -v docker >/dev/null 2>&1 && docker compose version >/dev/null 2>&1; then
    engine=docker
  else
    engine=podman
  fi
  [[ "$engine" == podman || "$engine" == docker ]] || die "MAPKEEPER_ENGINE: podman or docker"
}

install_missing() {
  [[ "$engine" == podman ]] || return 0
  "$root/scripts/install-missing.sh" podman podman-compose runc netavark aardvark-dns iptables debootstrap
}

compose() {
  local files=() file
  for file in "${compose_files[@]}"; do files+=(-f "$file"); done
  if [[ "$engine" == docker ]]; then
    docker compose -p "$project" "${files[@]}" "$@"
  else
    podman-compose -p "$project" "${files[@]}" "$@"
  fi
}

# The base image from a registry, or made with debootstrap from the Debian
# mirror when no registry answers. (docker pulls it while building.)
ensure_base_image() {
  [[ "$engine" == podman ]] || return 0
  podman image exists "$base_image" && return 0
  log "Pulling $base_image"
  if podman pull -q "docker.io/library/$base_image" >/dev/null 2>"$work/pull.log"; then
    return 0
  fi
  log "No registry answered ($(tail -n 1 "$work/pull.log")); making $base_image from the Debian mirror"
  "$here/base-image.sh"
}

# Where root may not raise resource limits (or no systemd runs), podman
# cannot start a container with its defaults: deploy/containers.conf then
# serves, for this script's podman commands.
choose_podman_conf() {
  [[ "$engine" == podman && -z "${CONTAINERS_CONF:-}" ]] || return 0
  podman run --rm --network=none "$base_image" true >/dev/null 2>"$work/probe.log" && return 0
  export CONTAINERS_CONF="$here/containers.conf"
  podman run --rm --network=none "$base_image" true >/dev/null 2>>"$work/probe.log" ||
    die "podman cannot start a container: $(tail -n 3 "$work/probe.log")"
  log "podman's defaults fail here ($(head -n 1 "$work/probe.log")): using CONTAINERS_CONF=$CONTAINERS_CONF"
}

#---- Building

# "service image context containerfile" for every service that is built,
# read from the compose files (contexts are relative to the first one).
build_plan() {
  python3 - "${compose_files[@]}" <<'PY'
import os, sys, yaml
services = {}
for path in sys.argv[1:]:
    with open(path) as f:
        doc = yaml.safe_load(f) or {}
    for name, service in (doc.get("services") or {}).items():
        services.setdefault(name, {}).update(service or {})
base = os.path.dirname(sys.argv[1])
for name, service in services.items():
    build = service.get("build")
    if not build:
        continue
    if isinstance(build, str):
        build = {"context": build}
    context = os.path.normpath(os.path.join(base, build.get("context", ".")))
    containerfile = os.path.join(context, build.get("dockerfile", "Containerfile"))
    print(name, service["image"], context, containerfile, sep="\t")
PY
}

# Keeps the build's whole output in the build log and shows each step that
# is not taken from the cache (when its first output comes, or it ends),
# and once a minute the step still running.
show_steps() {
  local service="$1" line="" partial="" pending="" current="" status started=$SECONDS beat=0 cached=0
  while :; do
    status=0
    IFS= read -r -t 10 line || status=$?
    if ((status > 128)); then
      partial+="$line"
      line=""
    else
      ((status == 0)) || [[ -n "$partial$line" ]] || break
      line="$partial$line"
      partial=""
      printf '%s\n' "$line" >>"$work/build.log"
      if [[ "$line" == "--> Using cache"* && -n "$pending" ]]; then
        cached=$((cached + 1))
        pending=""
        current=""
      elif [[ "$line" =~ ^(\[[0-9]+/[0-9]+\]\ )?STEP\  ]]; then
        pending="${line:0:120}"
        current="$pending"
        started=$SECONDS
        beat=$((SECONDS + 60))
      elif [[ -n "$pending" ]]; then
        log "$service: $pending"
        pending=""
      fi
    fi
    if [[ -n "$current" ]] && ((SECONDS >= beat)); then
      log "$service: still at ${current%%:*} ($(((SECONDS - started) / 60)) min)"
      pending=""
      beat=$((beat + 60))
    fi
    ((status == 0 || status > 128)) || break
  done
  log "$service: $cached steps taken from the cache"
}

build_failed() {
  log "The image of $1 did not build; the build's last lines:"
  tail -n 30 "$work/build.log" >&2
  exit 1
}

# The Overpass API source tarball named by OVERPASS_SOURCE, put into the
# image's build context; without one there, the build downloads the
# authors' release, whose checksum OVERPASS_SHA256 must then give.
stage_overpass_source() {
  local source="${OVERPASS_SOURCE:-}" staged="$here/overpass-api/source/$overpass_tarball"
  if [[ -n "$source" ]]; then
    [[ -f "$source" ]] || die "OVERPASS_SOURCE: no file $source"
    cp -u -- "$source" "$staged"
  elif [[ ! -f "$staged" ]]; then
    log "No $overpass_tarball in deploy/overpass-api/source/ (or OVERPASS_SOURCE): the build downloads it"
  fi
}

build_arguments() {
  [[ -z "${OVERPASS_SHA256:-}" ]] || printf '%s\n' --build-arg "OVERPASS_SHA256=$OVERPASS_SHA256"
}

# Docker's format keeps the images' health checks (podman's default, OCI,
# drops them).
build_images() {
  local arguments
  mapfile -t arguments < <(build_arguments)
  stage_overpass_source
  if [[ "$engine" == docker ]]; then
    log "Building the images (docker compose build)"
    BUILDKIT_PROGRESS=plain compose build "${arguments[@]}" 2>&1 | tee -a "$work/build.log" |
      { grep --line-buffered -E '^#[0-9]+ \[' >&2 || true; } || build_failed "a service"
    return
  fi
  local service image context containerfile started
  while IFS=$'\t' read -r service image context containerfile; do
    started=$SECONDS
    log "Building $service ($image)"
    podman build --format docker "${arguments[@]}" -t "$image" -f "$containerfile" "$context" 2>&1 |
      show_steps "$service" || build_failed "$service"
    log "Built $service in $((SECONDS - started)) s"
  done < <(build_plan)
}

#---- Running

project_label() {
  if [[ "$engine" == docker ]]; then
    printf 'com.docker.compose.project=%s' "$project"
  else
    printf 'io.podman.compose.project=%s' "$project"
  fi
}

project_containers() {
  "$engine" ps -a --filter "label=$(project_label)" --format '{{.Names}}'
}

service_count() {
  python3 - "${compose_files[@]}" <<'PY'
import sys, yaml
names = set()
for path in sys.argv[1:]:
    with open(path) as f:
        names.update(((yaml.safe_load(f) or {}).get("services") or {}).keys())
print(len(names))
PY
}

stop_containers() {
  local names
  mapfile -t names < <(project_containers)
  ((${#names[@]} > 0)) || return 0
  log "Stopping ${names[*]}"
  "$engine" stop -t "$stop_seconds" "${names[@]}" >/dev/null
}

# The project's containers, stopped, removed (podman-compose's own "down"
# waits a second after each command).
remove_containers() {
  local names
  stop_containers
  mapfile -t names < <(project_containers)
  ((${#names[@]} == 0)) || "$engine" rm -f "${names[@]}" >/dev/null
}

# podman-compose's exit status says nothing (it is 0 when every step
# failed), and it does not replace running containers: the project's
# containers are removed first and what it started is checked afterwards.
start_project() {
  log "Starting project $project"
  if [[ "$engine" == podman ]]; then
    remove_containers
    compose up -d --no-build >>"$work/compose.log" 2>&1 || true
  else
    compose up -d --no-build --remove-orphans >>"$work/compose.log" 2>&1 ||
      { tail -n 20 "$work/compose.log" >&2; die "compose could not start the project"; }
  fi
  local want have
  want="$(service_count)"
  have="$(project_containers | wc -l)"
  if ((have < want)); then
    tail -n 20 "$work/compose.log" >&2
    die "compose started $have of $want containers"
  fi
}

# "healthy" (or running, for a container without a health check),
# "starting", or why neither: its state ("exited"...) or "restarted".
container_state() {
  local name="$1" state restarts check
  read -r state restarts < <("$engine" inspect -f '{{.State.Status}} {{.RestartCount}}' "$name")
  if [[ "$state" != running ]]; then
    printf '%s' "$state"
  elif ((restarts > 0)); then
    printf 'restarted'
  elif [[ "$engine" == docker ]]; then
    state="$(docker inspect -f '{{if .State.Health}}{{.State.Health.Status}}{{else}}healthy{{end}}' "$name")"
    [[ "$state" == unhealthy ]] && printf 'starting' || printf '%s' "$state"
  elif check="$(podman healthcheck run "$name" 2>&1)" || [[ "$check" == *"no defined healthcheck"* ]]; then
    printf 'healthy'
  else
    printf 'starting'
  fi
}

show_failure() {
  local name="$1" state="$2"
  log "$name is $state; its last log lines:"
  "$engine" logs --tail 30 "$name" >&2 2>&1 || true
}

# Health checks run by hand under podman, which runs none without systemd.
await_health() {
  local deadline=$((SECONDS + wait_seconds)) names name state waiting
  mapfile -t names < <(project_containers)
  log "Waiting until ${names[*]} are healthy"
  while :; do
    waiting=()
    for name in "${names[@]}"; do
      state="$(container_state "$name")"
      case "$state" in
        healthy) ;;
        starting) waiting+=("$name") ;;
        *)
          show_failure "$name" "$state"
          die "$name did not come up"
          ;;
      esac
    done
    ((${#waiting[@]} > 0)) || break
    if ((SECONDS >= deadline)); then
      for name in "${waiting[@]}"; do show_failure "$name" "not healthy after $wait_seconds s"; done
      die "not healthy after $wait_seconds s: ${waiting[*]}"
    fi
    sleep 1
  done
}

console_address() {
  local publish="${MAPKEEPER_PUBLISH:-127.0.0.1:8080}"
  [[ "$publish" == *:* ]] || publish="127.0.0.1:$publish"
  printf 'http://%s/' "$publish"
}

# The Overpass API's query URL on the service's port; with a keys file,
# under a key's own base URL (the key is not shown).
query_address() {
  if [[ -n "${QUERY_KEYS_FILE:-}" ]]; then
    printf '%sk/KEY/api/interpreter (KEY: a key of QUERY_KEYS_FILE)' "$(console_address)"
  else
    printf '%sapi/interpreter' "$(console_address)"
  fi
}

report_up() {
  log "MapKeeper is up: $(console_address)"
  log "Queries: $(query_address)"
  if [[ -z "${AUTH_USER:-}" ]]; then
    log "No login is set (AUTH_USER and AUTH_PASSWORD in $env_file)"
  elif [[ "$settings_written" == true ]]; then
    log "Login: user $AUTH_USER, password $AUTH_PASSWORD (both in $env_file)"
  else
    log "Login: user $AUTH_USER, the password as AUTH_PASSWORD in $env_file"
  fi
}

#---- Commands

prepare_settings() {
  write_settings
  read_settings
  check_settings
  export_settings
}

# Stopping needs no real secrets, but compose refuses a file whose
# required settings are unset.
prepare_settings_for_down() {
  [[ ! -r "$env_file" ]] || read_settings
  local name
  for name in "${required_settings[@]}"; do
    [[ -n "${settings[$name]:-}" ]] || settings["$name"]="unused"
  done
  export_settings
}

deploy_up() {
  local started=$SECONDS
  prepare_settings
  choose_engine
  check_settings_reach_compose
  install_missing
  ensure_base_image
  choose_podman_conf
  build_images
  start_project
  await_health
  report_up
  log "Took $((SECONDS - started)) s"
}

deploy_down() {
  prepare_settings_for_down
  choose_engine
  command -v "$engine" >/dev/null 2>&1 || return 0
  if [[ "$engine" == podman ]] && podman image exists "$base_image"; then
    choose_podman_conf
  fi
  stop_containers
  if [[ "$remove_volumes" == true ]]; then
    compose down -v >>"$work/compose.log" 2>&1 || true
    log "Removed project $project with its volumes"
  else
    compose down >>"$work/compose.log" 2>&1 || true
    log "Stopped project $project; its volumes are kept"
  fi
  if [[ "$engine" == podman ]]; then
    podman network rm -f "${project}_default" >/dev/null 2>&1 || true
  fi
}

main() {
  parse_arguments "$@"
  work="$(mktemp -d)"
  trap 'rm -rf -- "$work"' EXIT
  case "$command" in
    up) deploy_up ;;
    down) deploy_down ;;
    settings)
      prepare_settings
      log "Settings in $env_file are complete"
      ;;
  esac
}

main "$@"
