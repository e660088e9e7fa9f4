#!/usr/bin/env bash
# Writes aria2c's configuration (the RPC secret from ARIA2_RPC_SECRET or
# ARIA2_RPC_SECRET_FILE, in a file only this user reads, so that no command
# line shows it), then runs aria2c.
#
# aria2c resumes the downloads of its session file at every start. One that
# ended it abnormally (aria2 1.36 aborts on a server that announces a length
# near 2^63) would end it again at every restart: so aria2c runs as this
# script's child, which hands it the stop signals, and a marker in the
# session's directory lives from its start until it ends of itself. A marker
# still there at a start means the last run was aborted or killed: the
# session file is then set aside under a time stamp (kept, and named in the
# log), and aria2c starts without the downloads it held.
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
readonly running="$session_dir/aria2.running"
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
file-allocation=falloc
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

# After an abnormal end, the session aside; the marker goes either way.
set_aside_session() {
  [[ -e "$running" ]] || return 0
  if [[ -s "$session" ]]; then
    local aside
    aside="$session.$(date -u '+%Y%m%dT%H%M%SZ')"
    mv -- "$session" "$aside"
    log "aria2c did not end normally last time: its session is set aside as $aside, and aria2c starts without its downloads"
  fi
  rm -f -- "$running"
}

# Runs aria2c until it ends, passing it the signals that stop a container,
# and ends with its status. A signal interrupts "wait" while aria2c still
# runs; the loop waits on until it has ended, and the last "wait" gives the
# status bash kept for it.
run_aria2c() {
  local child status=0
  touch "$running"
  aria2c --conf-path="$conf_dir/aria2.conf" &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM
  trap 'kill -INT "$child" 2>/dev/null' INT
  trap 'kill -HUP "$child" 2>/dev/null' HUP
  while kill -0 "$child" 2>/dev/null; do
    wait "$child" || true
  done
  wait "$child" || status=$?
  if ((status > 128)); then
    log "aria2c ended by signal $((status - 128)); its session is set aside at the next start"
  else
    rm -f -- "$running"
    log "aria2c ended with status $status"
  fi
  exit "$status"
}

main() {
  local secret
  secret="$(rpc_secret)"
  unset ARIA2_RPC_SECRET ARIA2_RPC_SECRET_FILE
  [[ -w "$downloads" ]] || die "$downloads is not writable by $(id -un)"
  # A volume made by an image that kept the group out.
  chmod g+w "$downloads" 2>/dev/null ||
    log "warning: cannot let the group of $downloads write it; the service cannot delete downloads"
  set_aside_session
  prepare_session
  write_conf "$secret"
  umask 027
  log "Starting aria2c (downloads in $downloads, session in $session)"
  run_aria2c
}

main "$@"
