#!/usr/bin/env bash
# Writes the XML-RPC listener's settings from SUPERVISORD_USER and
# SUPERVISORD_PASSWORD (or their *_FILE variants), then runs supervisord.
set -euo pipefail

readonly auth_conf="/run/supervisord/auth.conf"

log() { printf '[%s] %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S')" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# The value of setting $1, or of the file that ${1}_FILE names.
setting() {
  local name="$1" file_name="${1}_FILE"
  local value="${!name:-}" file="${!file_name:-}"
  if [[ -n "$value" && -n "$file" ]]; then
    die "set $name or $file_name, not both"
  fi
  if [[ -n "$file" ]]; then
    [[ -r "$file" ]] || die "$file_name: cannot read $file"
    value="$(<"$file")"
  fi
  printf '%s' "$value"
}

# supervisord reads its files with %-interpolation: a literal % is %%.
ini_value() { printf '%s' "${1//%/%%}"; }

write_auth_conf() {
  local user password
  user="$(setting SUPERVISORD_USER)"
  password="$(setting SUPERVISORD_PASSWORD)"
  [[ -n "$user" ]] || die "SUPERVISORD_USER (or SUPERVISORD_USER_FILE) is required"
  [[ -n "$password" ]] || die "SUPERVISORD_PASSWORD (or SUPERVISORD_PASSWORD_FILE) is required"
  [[ "$user$password" != *[[:cntrl:]]* ]] || die "SUPERVISORD_USER and SUPERVISORD_PASSWORD may hold no control characters"
  umask 077
  {
    printf '[inet_http_server]\nport=0.0.0.0:9001\n'
    printf 'username=%s\n' "$(ini_value "$user")"
    printf 'password=%s\n' "$(ini_value "$password")"
  } >"$auth_conf"
  umask 022
}

main() {
  write_auth_conf
  unset SUPERVISORD_USER SUPERVISORD_PASSWORD SUPERVISORD_USER_FILE SUPERVISORD_PASSWORD_FILE
  log "Starting supervisord"
  exec /usr/bin/supervisord -c /etc/supervisor/supervisord.conf
}

main "$@"
