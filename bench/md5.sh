#!/usr/bin/env bash
# MD5 verification against md5sum: the service's verification of a 2 GiB
# local file (the .md5 fetched from a loopback nginx, the file hashed from
# disk, through verifyMD5) against "md5sum" of the same file, interleaved,
# page cache warm. Settings: ROUNDS (5).
cd "$(dirname "$0")/.."
. bench/lib.sh

make_big_file
www=$BENCH_TMP/www
mkdir -p "$www"
printf '%s  big.osm.pbf\n' "$BIG_MD5" >"$www/big.osm.pbf.md5"
chmod -R a+rX "$www"
port=$(free_port)
start_nginx "$port" "$www"
url=http://127.0.0.1:$port/big.osm.pbf.md5

# Warm the cache and check both agree.
"$TOOLS/md5_probe" "$url" "$BIG_FILE"
md5sum "$BIG_FILE" >/dev/null
: >"$BENCH_TMP/a"; : >"$BENCH_TMP/b"
for _ in $(seq "$ROUNDS"); do
  time_ms "$TOOLS/md5_probe" "$url" "$BIG_FILE" >>"$BENCH_TMP/a"
  time_ms md5sum "$BIG_FILE" >>"$BENCH_TMP/b"
done
a=$(median <"$BENCH_TMP/a"); b=$(median <"$BENCH_TMP/b")
printf 'MD5 of 2 GiB: service %s ms (%s), md5sum %s ms (%s): %sx\n' \
  "$a" "$(spread <"$BENCH_TMP/a")" "$b" "$(spread <"$BENCH_TMP/b")" "$(ratio "$a" "$b")"
