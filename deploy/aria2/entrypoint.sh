#!/usr/bin/env bash
# Writes aria2c's configuration (the RPC secret from ARIA2_RPC_SECRET or
# ARIA2_RPC_SECRET_FILE, in a file only this user reads, so that no command
# line shows it), then runs aria2c.
set -euo pipefail

readonly downloads="${ARIA2_DOWNLOADS:-/downloads}"
readonly session="$downloads/.aria2.session"
readonly conf_dir="${ARIA2_CONF_DIR:-$HOME/.config/aria2}"

log() { printf '[%s] %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S')" "$*" >&2; }
die() { log "error: $*"; exit 1; }

rpc_secret() {
  local secret="${ARIA2_RPC_SECRET:-}" file="${ARIA2_RPC_SECRET_FILE:-}"
  if [[ -n "$secret" && -n "$file" ]]; then
    die "set ARIA2_RPC_SECRET or ARIA2_RPC_SECRET_FILE, not both"
  fi
  if [[ -n "$file" ]]; then
    [[ -r "$file" ]] || die "ARIA2_RPC_SECRET_FILE: cannot read $file"
    secret="$(<"$file")"
  fi
  [[ -n "$secret" ]] || die "ARIA2_RPC_SECRET (or ARIA2_RPC_SECRET_FILE) is required"
  [[ "$secret" != *[[:cntrl:]]* ]] || die "ARIA2_RPC_SECRET may hold no control characters"
  printf '%s' "$secret"
}

# A planet torrent is followed to its extract, and nothing seeds after the
# download: the file must be complete and closed for verification.
write_conf() {
  local secret="$1"
  mkdir -p "$conf_dir"
  chmod 700 "$conf_dir"
  umask 077
  cat >"$conf_dir/aria2.conf" <<CONF
enable-rpc=true
rpc-listen-all=true
rpc-listen-port=6800
rpc-secret=$secret
dir=$downloads
input-file=$session
save-session=$session
save-session-interval=10
continue=true
follow-torrent=true
seed-time=0
max-concurrent-downloads=3
file-allocation=none
auto-file-renaming=false
allow-overwrite=true
CONF
  umask 022
}

main() {
  local secret
  secret="$(rpc_secret)"
  unset ARIA2_RPC_SECRET ARIA2_RPC_SECRET_FILE
  [[ -w "$downloads" ]] || die "$downloads is not writable by $(id -un)"
  touch "$session"
  write_conf "$secret"
  log "Starting aria2c (downloads in $downloads)"
  exec aria2c --conf-path="$conf_dir/aria2.conf"
}

main "$@"
