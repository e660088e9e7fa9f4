#!/usr/bin/env bash
# deploy/aria2/entrypoint.sh without containers: after aria2c ended
# abnormally (a signal, or a run whose end was never recorded) the next start
# sets the session aside, keeping it, and says so; after a normal end the
# session is resumed. The stop signals reach aria2c, and the script ends only
# once it has. A stand-in aria2c records the session it was given and ends
# as the case asks (FAKE_END: "exit N", "signal NAME", or "wait" for TERM).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
readonly entrypoint="$here/../../deploy/aria2/entrypoint.sh"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
failures=0
readonly held="http://127.0.0.1:9/europe/monaco-latest.osm.pbf
 gid=8e95c231e1d20226"

fail() {
  echo "FAIL [$current]: $*" >&2
  failures=$((failures + 1))
}

make_stand_in() {
  mkdir -p "$work/bin"
  cat >"$work/bin/aria2c" <<'FAKE'
#!/usr/bin/env bash
set -euo pipefail
session="$(sed -n 's/^input-file=//p' "${1#--conf-path=}")"
cat -- "$session" >"$FAKE_SEEN"
echo $$ >"$FAKE_PID"
case "$FAKE_END" in
  exit\ *) exit "${FAKE_END#exit }" ;;
  signal\ *) kill -s "${FAKE_END#signal }" $$ ;;
  wait)
    trap 'echo TERM >>"$FAKE_SEEN"; exit 0' TERM
    while :; do sleep 0.1; done
    ;;
esac
FAKE
  chmod +x "$work/bin/aria2c"
}

# Becomes the entry script, run in "dir" (its session directory and the
# rest) with the stand-in ending as "end"; its output in dir/out.
become_entrypoint() {
  local dir="$1" end="$2"
  mkdir -p "$dir/session" "$dir/downloads"
  PATH="$work/bin:$PATH" ARIA2_RPC_SECRET=s ARIA2_DOWNLOADS="$dir/downloads" \
    ARIA2_SESSION_DIR="$dir/session" ARIA2_CONF_DIR="$dir/conf" FAKE_END="$end" \
    FAKE_SEEN="$dir/seen" FAKE_PID="$dir/pid" exec "$entrypoint" >"$dir/out" 2>&1
}

# The entry script run to its end; its status in $ran.
run_entrypoint() {
  ran=0
  (become_entrypoint "$@") || ran=$?
}

test_previous_end_decides_the_session() {
  # How the last run ended, and whether the next start sets the session aside.
  local cases=(
    "exit 0|kept"
    "exit 7|kept"
    "signal ABRT|aside"
    "signal KILL|aside"
    "never recorded|aside"
  )
  local case end expected dir aside
  for case in "${cases[@]}"; do
    end="${case%|*}"
    expected="${case##*|}"
    current="$end"
    dir="$work/${end// /-}"
    mkdir -p "$dir/session"
    printf '%s\n' "$held" >"$dir/session/aria2.session"
    if [[ "$end" == "never recorded" ]]; then
      touch "$dir/session/aria2.running"  # the script itself was killed
    else
      run_entrypoint "$dir" "$end"
      [[ "$(<"$dir/seen")" == "$held" ]] || fail "the first run was given: $(<"$dir/seen")"
    fi
    run_entrypoint "$dir" "exit 0"
    ((ran == 0)) || fail "the next start ended with $ran: $(<"$dir/out")"
    aside="$(find "$dir/session" -name 'aria2.session.*')"
    if [[ "$expected" == kept ]]; then
      [[ "$(<"$dir/seen")" == "$held" ]] || fail "not resumed: $(<"$dir/seen")"
      [[ -z "$aside" ]] || fail "set aside: $aside"
      continue
    fi
    [[ -z "$(<"$dir/seen")" ]] || fail "resumed: $(<"$dir/seen")"
    [[ "$aside" =~ /aria2\.session\.[0-9]{8}T[0-9]{6}Z$ ]] || fail "set aside as: $aside"
    [[ -n "$aside" && "$(<"$aside")" == "$held" ]] || fail "the session was not kept"
    grep -qF "aria2c did not end normally last time: its session is set aside as $aside, and aria2c starts without its downloads" \
      "$dir/out" || fail "not logged: $(<"$dir/out")"
  done

  current="an empty session is not set aside"
  dir="$work/empty"
  run_entrypoint "$dir" "signal ABRT"
  ((ran == 134)) || fail "status $ran"
  run_entrypoint "$dir" "exit 0"
  [[ -z "$(find "$dir/session" -name 'aria2.session.*')" ]] || fail "set aside"
  [[ ! -e "$dir/session/aria2.running" ]] || fail "the marker stayed"
}

test_stop_signal_reaches_aria2c() {
  current="TERM reaches aria2c"
  local dir="$work/stopped" script i
  mkdir -p "$dir/session"
  printf '%s\n' "$held" >"$dir/session/aria2.session"
  become_entrypoint "$dir" wait &
  script=$!
  for ((i = 0; i < 200; i++)); do
    [[ ! -s "$dir/pid" ]] || break
    sleep 0.1
  done
  [[ -s "$dir/pid" ]] || fail "aria2c did not start: $(<"$dir/out")"
  kill -TERM "$script"
  wait "$script" || true
  [[ "$(tail -n 1 "$dir/seen")" == TERM ]] || fail "aria2c got no TERM"
  ! kill -0 "$(<"$dir/pid")" 2>/dev/null || fail "aria2c is left running"
  [[ ! -e "$dir/session/aria2.running" ]] || fail "a stop counts as abnormal"
  grep -qF "aria2c ended with status 0" "$dir/out" || fail "not logged: $(<"$dir/out")"
}

make_stand_in
test_previous_end_decides_the_session
test_stop_signal_reaches_aria2c
if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "aria2 entrypoint: all passed"
