#!/usr/bin/env bash
# Runs every benchmark of a release build and prints medians of repeated runs.
set -euo pipefail
build=${1:-build-bench}
for b in "$build"/bin/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_display_aggregates_only=true
done
