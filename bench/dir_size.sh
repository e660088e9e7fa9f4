#!/usr/bin/env bash
# Directory size against du: the Overpass monitor's walk over a tree of
# 200,000 files (FILES) against "du -sb" of the same tree, interleaved,
# cache warm. Settings: FILES (200000), ROUNDS (5).
cd "$(dirname "$0")/.."
. bench/lib.sh

FILES=${FILES:-200000}
tree=$BENCH_DATA/tree-$FILES
if [ ! -e "$tree/.done" ]; then
  echo "making $FILES files ..." >&2
  rm -rf "$tree"
  for d in $(seq 0 $((FILES / 1000 - 1))); do
    mkdir -p "$tree/d$d"
    (cd "$tree/d$d" && touch f{0..999})
  done
  touch "$tree/.done"
fi

"$TOOLS/dir_size_probe" "$tree" >/dev/null
du -sb "$tree" >/dev/null
: >"$BENCH_TMP/a"; : >"$BENCH_TMP/b"
for _ in $(seq "$ROUNDS"); do
  time_ms "$TOOLS/dir_size_probe" "$tree" >>"$BENCH_TMP/a"
  time_ms du -sb "$tree" >>"$BENCH_TMP/b"
done
a=$(median <"$BENCH_TMP/a"); b=$(median <"$BENCH_TMP/b")
printf 'Size of %s files: service %s ms (%s), du -sb %s ms (%s): %sx\n' "$FILES" \
  "$a" "$(spread <"$BENCH_TMP/a")" "$b" "$(spread <"$BENCH_TMP/b")" "$(ratio "$a" "$b")"
