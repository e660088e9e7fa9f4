#!/usr/bin/env bash
# Every comparison in turn (or those named in ONLY, e.g. ONLY="http md5"),
# each printing its figures as ratios against its anchor of the same run.
cd "$(dirname "$0")/.."
set -euo pipefail
ONLY=${ONLY:-http md5 dir_size aria2 reads_during_verify memory_startup slow_clients client_limits build_times}
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for b in $ONLY; do
  echo "== $b"
  bench/"$b".sh
done
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg)"
