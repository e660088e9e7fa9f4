#!/usr/bin/env bash
# Runs each libFuzzer binary named as an argument for a fixed time, two at
# a time, from its seed corpus. Fails on any crash, leak, time-out or
# sanitizer report, naming the file that holds the input that caused it.
#
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS TARGET...
set -euo pipefail

build="$1"
seconds="$2"
shift 2
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

run_one() {
  local target="$1"
  local corpus="$build/corpus/$target" findings="$build/findings/$target"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  local log="$build/findings/$target.log"
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
    -artifact_prefix="$findings/" "$corpus" "$source_dir/tests/fuzz/corpus/$target" \
    >"$log" 2>&1; then
    # libFuzzer's last line: "Done <runs> runs in <seconds> second(s)".
    echo "fuzz_$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1)"
    return 0
  fi
  tail -n 40 "$log" >&2
  local found
  found="$(find "$findings" -type f | head -n 1)"
  echo "fuzz_$target FAILED; the input is kept in ${found:-$findings} (log: $log)" >&2
  return 1
}
export -f run_one
export build seconds source_dir

# shellcheck disable=SC2016 # the target is expanded by the inner shell
printf '%s\n' "$@" | xargs -P 2 -I{} bash -c 'run_one "$1"' _ {}
