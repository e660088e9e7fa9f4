#!/usr/bin/env bash
# Build times: "make build" from a clean tree (configure and every target,
# tests and benchmarks included) into a scratch build directory, then the
# rebuild after touching one source file of src/api/. No anchor: the
# figures are for spotting waste. Settings: TOUCH (src/api/http_server.cpp).
cd "$(dirname "$0")/.."
. bench/lib.sh

TOUCH=${TOUCH:-src/api/http_server.cpp}
scratch=$BENCH_TMP/build
clean=$(time_ms make --no-print-directory build BUILD="$scratch")
touch "$TOUCH"
rebuild=$(time_ms cmake --build "$scratch" -j "$(nproc)")
printf 'Build: clean %.1f s, after touching %s %.1f s (on %s cores, load average %s)\n' \
  "$(awk -v m="$clean" 'BEGIN { print m / 1000 }')" "$TOUCH" "$(awk -v m="$rebuild" 'BEGIN { print m / 1000 }')" \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
