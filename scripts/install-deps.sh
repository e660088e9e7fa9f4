#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Only missing packages are installed, so a prepared machine pays nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev libpugixml-dev
  libre2-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  # The fuzzers: clang with libFuzzer and the sanitizers' runtimes.
  clang libclang-rt-dev
  aria2 apache2 openssl supervisor
  # The deployment's shell scripts are checked by shellcheck; the region
  # loader's tests compress with bzip2 and look for processes with pgrep;
  # the updater's tests read change files with osmium.
  shellcheck bzip2 procps osmium-tool
  # The queries' test asks through Debian's Overpass client library.
  python3-overpy
  # The console's browser tests, and fonts so that their screenshots show
  # Chinese text and emoji.
  chromium fonts-wqy-microhei fonts-noto-color-emoji
)

# Node and npm count as present whatever package brought them.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
"$(dirname "$0")/install-missing.sh" "${packages[@]}"

# The console tests' node modules, from their lock file: installed when
# missing or when the lock file has changed since the last install.
console="$(cd "$(dirname "$0")/../tests/console" && pwd)"
stamp="$console/node_modules/.installed-package-lock.json"
if ! cmp -s "$console/package-lock.json" "$stamp"; then
  echo "Installing the console tests' node modules" >&2
  (cd "$console" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$console/package-lock.json" "$stamp"
fi
