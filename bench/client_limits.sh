#!/usr/bin/env bash
# What one client can take from the others (tools/client_limits), against
# the service with a login: a client holding every connection it may while
# another's requests come; GUESSERS (200) connections of one address
# guessing the password for GUESS_SECONDS (20); and the same from ADDRESSES (50)
# addresses. No anchor: the figures are the service's own.
# Settings: HOLD (600), PROBES (200), GUESSERS (200), GUESS_SECONDS (20), ADDRESSES (50).
cd "$(dirname "$0")/.."
. bench/lib.sh

HOLD=${HOLD:-600}
PROBES=${PROBES:-200}
GUESSERS=${GUESSERS:-200}
GUESS_SECONDS=${GUESS_SECONDS:-20}
ADDRESSES=${ADDRESSES:-50}

ulimit -n $((HOLD + GUESSERS + 1024))

export AUTH_USER=bench AUTH_PASSWORD=bench-secret
svc_port=$(free_port)
start_service "$svc_port" "$BENCH_TMP/service"
# The holder's connections are checked once the idle time-out of a client
# that has not logged in (5 s) has passed.
"$TOOLS/client_limits" "$svc_port" "$AUTH_USER:$AUTH_PASSWORD" "$HOLD" "$PROBES" 6 \
  "$GUESSERS" "$GUESS_SECONDS" "$ADDRESSES"
echo "service log: $(grep -c 'Connection limit' "$BENCH_TMP/service/service.log" || true) line(s) on refused connections"
grep 'Connection limit' "$BENCH_TMP/service/service.log" | sed 's/^/  /' | head -5 || true
