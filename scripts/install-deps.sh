#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Only missing packages are installed, so a prepared machine pays nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev
  libre2-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  aria2 apache2 openssl supervisor
  # The console's browser tests, and fonts so that their screenshots show
  # Chinese text and emoji.
  chromium fonts-wqy-microhei fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node and npm count as present whatever package brought them.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The console tests' node modules, from their lock file: installed when
# missing or when the lock file has changed since the last install.
console="$(cd "$(dirname "$0")/../tests/console" && pwd)"
stamp="$console/node_modules/.installed-package-lock.json"
if ! cmp -s "$console/package-lock.json" "$stamp"; then
  echo "Installing the console tests' node modules" >&2
  (cd "$console" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$console/package-lock.json" "$stamp"
fi
