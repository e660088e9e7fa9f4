#!/usr/bin/env bash
# Rehearses a newcomer's first `make test`: a fresh clone of this
# repository's committed HEAD, inside a clean Debian bookworm container
# that has nothing but what cloning needs (git, make, ca-certificates),
# limited to FRESH_CPUS cores, then `make test` exactly as the README says.
# It reports the result and the time, and keeps the whole log.
#
# Not part of `make test`: run it whenever the install list or the
# programs the tests call change. It needs podman (installed when missing,
# as the deployment does) and root, for podman and for the tests that mount
# a small file system.
#
# Settings: FRESH_REF, what to clone (default HEAD); FRESH_CPUS, the cores
# the container may use (default 2, as the smallest machine it must pass
# on); FRESH_LOG, where the log goes (default a new file under /tmp).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
readonly base_image="debian:bookworm-slim"
readonly ref="${FRESH_REF:-HEAD}"
readonly cpus="${FRESH_CPUS:-2}"
log_file="${FRESH_LOG:-}"
work=""
container=""

log() { printf '[%s] %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S')" "$*" >&2; }
die() {
  log "FAILED: $*"
  exit 1
}

clean_up() {
  [[ -z "$container" ]] || podman rm -f "$container" >/dev/null 2>&1 || true
  [[ -z "$work" ]] || rm -rf -- "$work"
}

install_podman() {
  "$root/scripts/install-missing.sh" podman runc netavark aardvark-dns iptables debootstrap
  # Root here may not raise resource limits: see deploy/containers.conf.
  export CONTAINERS_CONF="${CONTAINERS_CONF:-$root/deploy/containers.conf}"
}

# The official image where a registry answers, else one made from the
# Debian mirror (as the deployment makes its base image).
ensure_base_image() {
  podman image exists "$base_image" && return 0
  if podman pull -q "docker.io/library/$base_image" >/dev/null 2>&1; then
    return 0
  fi
  log "No registry answered; making $base_image from the Debian mirror"
  "$root/deploy/base-image.sh"
}

# A bare copy of the commit asked for: what `git clone` would bring, and
# nothing of this checkout's build directories or uncommitted changes.
export_commit() {
  local commit
  commit="$(git -C "$root" rev-parse --verify "$ref^{commit}")" || die "no commit $ref"
  git clone -q --bare --no-local "$root" "$work/origin.git"
  git -C "$work/origin.git" update-ref refs/heads/rehearsal "$commit"
  git -C "$work/origin.git" symbolic-ref HEAD refs/heads/rehearsal
  log "Rehearsing make test on $(git -C "$root" log -1 --format='%h %s' "$commit")"
}

# Inside the container, as a newcomer would: the tools to clone, a clone in
# a fresh mktemp -d folder (mode 0700), then the README's command. (Its
# expansions are the container's, hence the single quotes.)
# shellcheck disable=SC2016
readonly newcomer_steps='
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends git make ca-certificates >/dev/null
update-ca-certificates >/dev/null
dir="$(mktemp -d)"
git clone -q /origin.git "$dir/mapkeeper"
cd "$dir/mapkeeper"
echo "nproc: $(nproc)"
make test
'

# What the machine itself brings to reach the network, which a fresh
# machine of the same site has too: the certificate authorities it added
# (a TLS-inspecting proxy's, say) and the settings that point programs at
# them or at a proxy.
host_network_options() {
  local name
  [[ -d /usr/local/share/ca-certificates ]] &&
    echo "-v=/usr/local/share/ca-certificates:/usr/local/share/ca-certificates:ro"
  for name in NODE_EXTRA_CA_CERTS http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [[ -z "${!name:-}" ]] || echo "--env=$name"
  done
}

run_rehearsal() {
  local last_cpu=$((cpus - 1)) options=()
  mapfile -t options < <(host_network_options)
  container="mapkeeper-fresh-$$"
  podman run --name "$container" --privileged --cpuset-cpus="0-$last_cpu" "${options[@]}" \
    -v "$work/origin.git:/origin.git:ro" "$base_image" bash -c "$newcomer_steps" >"$log_file" 2>&1
}

main() {
  [[ "$cpus" =~ ^[1-9][0-9]*$ && "$cpus" -le "$(nproc)" ]] ||
    die "FRESH_CPUS: a whole number from 1 to $(nproc)"
  [[ -n "$log_file" ]] || log_file="$(mktemp /tmp/fresh-machine-test.XXXXXX.log)"
  work="$(mktemp -d)"
  trap clean_up EXIT
  install_podman
  ensure_base_image
  export_commit
  log "make test in a clean $base_image container on $cpus cores; log: $log_file"
  local started status=0
  started="$(date +%s)"
  run_rehearsal || status=$?
  local took=$(($(date +%s) - started))
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$log_file" >&2
    die "make test ended with status $status after $took s (log: $log_file)"
  fi
  log "PASSED: make test on a fresh machine took $took s ($((took / 60)) min $((took % 60)) s)"
}

main "$@"
