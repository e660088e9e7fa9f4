#!/usr/bin/env bash
# Installs what the comparisons run against (wrk, nginx, md5sum and du from
# coreutils, curl) when missing.
set -euo pipefail
packages=(wrk nginx coreutils curl aria2)
"$(dirname "$0")/../scripts/install-missing.sh" "${packages[@]}"
