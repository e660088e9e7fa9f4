#!/usr/bin/env bash
# Makes the local base image debian:bookworm-slim with debootstrap from the
# host's Debian mirror when no such image is present, for machines that
# reach no container registry (deploy/deploy.sh runs it when a pull fails).
# With a registry the official image of that name serves instead.
set -euo pipefail

readonly image="localhost/debian:bookworm-slim"
rootfs=""

log() { printf '[%s] %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S')" "$*" >&2; }

# The mirror the host itself uses, from its deb822 sources.
host_mirror() {
  awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources
}

write_sources() {
  local rootfs="$1" mirror="$2" security
  security="${mirror%/debian}/debian-security"
  cat >"$rootfs/etc/apt/sources.list.d/debian.sources" <<SOURCES
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  rm -f "$rootfs/etc/apt/sources.list"
}

slim_down() {
  local rootfs="$1"
  rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/* \
    "$rootfs"/usr/share/doc/* "$rootfs"/usr/share/man/* "$rootfs"/usr/share/locale/*
}

main() {
  if podman image exists "$image"; then
    exit 0
  fi
  local mirror
  rootfs="$(mktemp -d)"
  trap 'rm -rf "$rootfs"' EXIT
  mirror="$(host_mirror)"
  log "Making $image from $mirror"
  debootstrap --variant=minbase bookworm "$rootfs" "$mirror" >/dev/null
  write_sources "$rootfs" "$mirror"
  slim_down "$rootfs"
  tar -C "$rootfs" -c . | podman import --change 'CMD ["/bin/bash"]' - "$image" >/dev/null
  log "Made $image"
}

main "$@"
