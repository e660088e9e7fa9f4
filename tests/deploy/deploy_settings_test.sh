#!/usr/bin/env bash
# deploy/deploy.sh's settings, without containers: a missing settings file
# is written with random secrets and a login, an existing one is never
# changed, and an empty secret is refused, naming it, before anything else
# runs (stand-ins for podman, compose, docker and apt-get record any call).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
readonly deploy="$here/../../deploy/deploy.sh"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
failures=0

fail() {
  echo "FAIL [$current]: $*" >&2
  failures=$((failures + 1))
}

# Every program the command could start containers or install with.
make_stand_ins() {
  mkdir -p "$work/bin"
  local program
  for program in podman podman-compose docker apt-get sudo debootstrap python3; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$program" "$work/calls" >"$work/bin/$program"
    chmod +x "$work/bin/$program"
  done
}

run_deploy() {
  PATH="$work/bin:$PATH" "$deploy" "$@" >"$work/out" 2>&1
}

value_of() { sed -n "s/^$1=//p" "$2"; }

test_writes_missing_settings() {
  current="a missing file is written"
  local file="$work/new.env" name value values=()
  run_deploy settings --env-file "$file" || fail "exit status $?: $(<"$work/out")"
  [[ "$(stat -c %a "$file")" == 600 ]] || fail "mode $(stat -c %a "$file")"
  [[ "$(value_of AUTH_USER "$file")" == admin ]] || fail "AUTH_USER=$(value_of AUTH_USER "$file")"
  for name in ARIA2_RPC_SECRET SUPERVISORD_PASSWORD AUTH_PASSWORD; do
    value="$(value_of "$name" "$file")"
    [[ "$value" =~ ^[0-9a-f]{32}$ ]] || fail "$name=$value"
    values+=("$value")
  done
  [[ "$(printf '%s\n' "${values[@]}" | sort -u | wc -l)" == 3 ]] || fail "secrets repeat: ${values[*]}"

  current="a second run keeps the file"
  cp -p "$file" "$work/before"
  run_deploy settings --env-file "$file" || fail "exit status $?: $(<"$work/out")"
  cmp -s "$file" "$work/before" || fail "the file changed"
}

test_refuses_empty_secrets() {
  local complete
  complete="$(printf '%s\n' ARIA2_RPC_SECRET=s1 SUPERVISORD_USER=u SUPERVISORD_PASSWORD=p2 AUTH_USER= AUTH_PASSWORD=)"
  # What the file holds, and the setting the refusal must name.
  local cases=(
    "ARIA2_RPC_SECRET=|ARIA2_RPC_SECRET"
    "SUPERVISORD_USER=|SUPERVISORD_USER"
    "SUPERVISORD_PASSWORD=|SUPERVISORD_PASSWORD"
    "SUPERVISORD_PASSWORD=\"\"|SUPERVISORD_PASSWORD"
    "SUPERVISORD_PASSWORD=   # none yet|SUPERVISORD_PASSWORD"
    "ARIA2_RPC_SECRET=''|ARIA2_RPC_SECRET"
    "AUTH_USER=admin|AUTH_PASSWORD"
    "AUTH_PASSWORD=pw|AUTH_USER"
  )
  local case line name file
  for case in "${cases[@]}" "unset ARIA2_RPC_SECRET|ARIA2_RPC_SECRET"; do
    line="${case%|*}"
    name="${case##*|}"
    current="$line"
    file="$work/refused.env"
    if [[ "$line" == unset\ * ]]; then
      grep -v "^${line#unset }=" <<<"$complete" >"$file"
    else
      # The line overrides the complete file's line of that name.
      { grep -v "^${line%%=*}=" <<<"$complete"; printf '%s\n' "$line"; } >"$file"
    fi
    cp -p "$file" "$work/before"
    rm -f "$work/calls"
    if run_deploy up --env-file "$file"; then
      fail "accepted"
      continue
    fi
    grep -q "error: $name is empty in $file" "$work/out" || fail "the refusal does not name $name: $(<"$work/out")"
    cmp -s "$file" "$work/before" || fail "the file changed"
    [[ ! -e "$work/calls" ]] || fail "ran before refusing: $(<"$work/calls")"
  done
}

make_stand_ins
test_writes_missing_settings
test_refuses_empty_secrets
if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "deploy settings: all passed"
