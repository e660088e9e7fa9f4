#!/usr/bin/env bash
# Memory under many slow clients.
#   CONNECTIONS (2000) clients connect at once, each sends the headers of a
#   POST and then a BODY-byte body (61440) in STEPS (6) pieces a second
#   apart, reads its answer and closes. Prints the service's RSS idle, at
#   its peak while they send (sampled every 0.1 s), and 2 s after the last
#   closed; how the clients' connections ended; and what the service logged
#   about refused connections.
# Settings: CONNECTIONS (2000), BODY (61440), STEPS (6).
cd "$(dirname "$0")/.."
. bench/lib.sh

CONNECTIONS=${CONNECTIONS:-2000}
BODY=${BODY:-61440}
STEPS=${STEPS:-6}

# A descriptor for every client here, and in the service if it keeps them all.
ulimit -n $((CONNECTIONS + 1024))

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

svc_port=$(free_port)
start_service "$svc_port" "$BENCH_TMP/service"
sleep 1
idle=$(rss_kib "$SERVICE_PID")

"$TOOLS/slow_bodies" "$svc_port" "$CONNECTIONS" "$BODY" "$STEPS" 1000 >"$BENCH_TMP/clients" &
clients=$!
BENCH_PIDS+=("$clients")
peak=$idle
while kill -0 "$clients" 2>/dev/null; do
  rss=$(rss_kib "$SERVICE_PID")
  if [ "$rss" -gt "$peak" ]; then peak=$rss; fi
  sleep 0.1
done
wait "$clients"
sleep 2
after=$(rss_kib "$SERVICE_PID")

printf 'RSS: idle %s MiB, peak while %s clients send %s-byte bodies %s MiB, 2 s after they closed %s MiB\n' \
  "$(mib "$idle")" "$CONNECTIONS" "$BODY" "$(mib "$peak")" "$(mib "$after")"
echo "clients: $(cat "$BENCH_TMP/clients")"
echo "service log: $(grep -c 'Connection limit' "$BENCH_TMP/service/service.log" || true) line(s) on refused connections"
grep 'Connection limit' "$BENCH_TMP/service/service.log" | sed 's/^/  /' || true
