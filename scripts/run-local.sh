#!/usr/bin/env bash
# Runs the service on local defaults: data under ./data, the console at
# http://127.0.0.1:8080/, and a private aria2 daemon on loopback that lives
# as long as this script.
set -euo pipefail
binary=${1:-build/mapkeeper}
root=$(pwd)/data
mkdir -p "$root/db" "$root/downloads"

secret_file=$root/aria2.secret
[ -s "$secret_file" ] || (umask 077; head -c 18 /dev/urandom | base64 | tr '+/' '-_' > "$secret_file")
secret=$(cat "$secret_file")
aria2_port=${ARIA2_PORT:-6800}

# The secret goes through a private config file, not the command line,
# where any local user could read it.
conf=$root/aria2.conf
(umask 077; printf 'rpc-secret=%s\n' "$secret" > "$conf")
# A torrent's extract counts as downloaded once complete: no seeding.
env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY \
  aria2c --conf-path="$conf" --enable-rpc=true --rpc-listen-all=false --rpc-listen-port="$aria2_port" \
    --dir="$root/downloads" --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
    --enable-peer-exchange=false --seed-time=0 --file-allocation=none --auto-save-interval=0 \
    --quiet=true &
aria2_pid=$!
trap 'kill "$aria2_pid" 2>/dev/null; wait' EXIT

export ARIA2_RPC_URL=${ARIA2_RPC_URL:-ws://127.0.0.1:$aria2_port/jsonrpc}
export ARIA2_RPC_SECRET=${ARIA2_RPC_SECRET:-$secret}
export OVERPASS_API_URL=${OVERPASS_API_URL:-http://127.0.0.1:80}
export OVERPASS_DB_PATH=${OVERPASS_DB_PATH:-$root/db}
export OVERPASS_DOWNLOADS_PATH=${OVERPASS_DOWNLOADS_PATH:-$root/downloads}
export SUPERVISORD_URL=${SUPERVISORD_URL:-http://127.0.0.1:9001/RPC2}
export LISTEN_ADDR=${LISTEN_ADDR:-127.0.0.1:8080}
echo "Console: http://$LISTEN_ADDR/" >&2
"$binary" &
service_pid=$!
trap 'kill "$service_pid" "$aria2_pid" 2>/dev/null; wait' EXIT
trap 'exit 130' INT TERM
wait "$service_pid"
