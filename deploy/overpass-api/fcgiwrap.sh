#!/usr/bin/env bash
# Starts fcgiwrap on its Unix socket, removing the one a killed fcgiwrap
# left behind.
set -euo pipefail

readonly socket="/run/fcgiwrap/fcgiwrap.socket"

rm -f "$socket"
exec /usr/sbin/fcgiwrap -c 4 -s "unix:$socket"
