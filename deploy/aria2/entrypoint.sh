#!/usr/bin/env bash
# Writes aria2c's configuration (the RPC secret from ARIA2_RPC_SECRET or
# ARIA2_RPC_SECRET_FILE, in a file only this user reads, so that no command
# line shows it), then runs aria2c.
#
# The session file (the downloads to resume, with their proxies' passwords)
# lives outside the downloads directory, so that no download can be named
# over it, at mode 0600; the downloads are written at mode 0640, readable by
# the group that owns the downloads directory, which that group may also
# write (the service deletes the extracts a user removes with their file).
set -euo pipefail

readonly downloads="${ARIA2_DOWNLOADS:-/downloads}"
readonly session_dir="${ARIA2_SESSION_DIR:-/var/lib/aria2}"
readonly session="$session_dir/aria2.session"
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
}

# aria2c writes its downloads and its session file with one umask, the
# downloads' (027); a default ACL on the session's directory makes every
# file aria2c writes there 0600 whatever the umask.
prepare_session() {
  [[ -w "$session_dir" ]] || die "$session_dir is not writable by $(id -un)"
  chmod 700 "$session_dir"
  setfacl -d -m u::rw,g::-,o::- "$session_dir" ||
    log "warning: $session_dir takes no ACL; the session file is 0640 in a directory only $(id -un) may enter"
  umask 077
  touch "$session"
  chmod 600 "$session"
}

main() {
  local secret
  secret="$(rpc_secret)"
  unset ARIA2_RPC_SECRET ARIA2_RPC_SECRET_FILE
  [[ -w "$downloads" ]] || die "$downloads is not writable by $(id -un)"
  # A volume made by an image that kept the group out.
  chmod g+w "$downloads" 2>/dev/null ||
    log "warning: cannot let the group of $downloads write it; the service cannot delete downloads"
  prepare_session
  write_conf "$secret"
  umask 027
  log "Starting aria2c (downloads in $downloads, session in $session)"
  exec aria2c --conf-path="$conf_dir/aria2.conf"
}

main "$@"
