#!/usr/bin/env bash
# Runs every benchmark of a release build and prints medians of repeated runs,
# then the bundle-adjustment stand-in's time against plain Ceres per problem.
set -euo pipefail
build=${1:-build-bench}
zrk_csv=$(mktemp)
trap 'rm -f "$zrk_csv"' EXIT
for b in "$build"/bin/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  extra=()
  [ "$(basename "$b")" = zrk_bench ] && extra=(--benchmark_out="$zrk_csv" --benchmark_out_format=csv)
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_display_aggregates_only=true "${extra[@]}"
done
# Median wall time per problem size; the stand-in should stay within 1.2x.
if [ -s "$zrk_csv" ]; then
  echo
  echo "== bundle adjustment, median ms per Levenberg-Marquardt iteration, setup included"
  awk -F, '
    $1 == "name" { for (k = 1; k <= NF; ++k) { h = $k; gsub(/"/, "", h); if (h == "ms_per_iteration") col = k } }
    $1 ~ /_median"$/ && col {
      split($1, part, "/"); name = part[1]; sub(/^"BM_/, "", name); size = part[2]
      t[name, size] = $col; sizes[size] = 1
    }
    END {
      printf "%-8s %12s %12s %8s\n", "cameras", "stand-in", "ceres", "ratio"
      n = 0; for (s in sizes) list[++n] = s + 0
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && list[j - 1] > list[j]; --j) { x = list[j]; list[j] = list[j - 1]; list[j - 1] = x }
      for (i = 1; i <= n; ++i) {
        s = list[i]; a = t["StandIn", s]; b = t["PlainCeres", s]
        if (a != "" && b != "") printf "%-8d %12.1f %12.1f %8.2f\n", s, a, b, a / b
      }
    }' "$zrk_csv"
fi
