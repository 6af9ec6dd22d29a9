#!/usr/bin/env bash
# Detection of a set of large photos by the program, as the user runs it:
# `korvantis brinvex list.txt` on synthetic photos (tools/synth, 11 of
# 3072 x 2048 by default), one process per measurement, timed with GNU time:
# wall time, cores busy on average ((user + sys) / wall), system time, peak
# resident memory and minor page faults. A baseline program folder (this build's
# program with only libbrinvex.so swapped) is measured in the same run,
# interleaved run by run, and the keypoints of both libraries are compared
# on real and synthetic photos, also with the memory cap ("-fmc", which the
# program's batch words cannot turn on: the binding appends the setting's
# "-nomc"), through bench/detect_probe, whose peak memory is reported as
# well. Prints a markdown table.
#
#   scripts/bench-detect.sh [build-dir]          (default build-bench)
#
# Environment:
#   BENCH_DETECT_RUNS   runs per configuration, median quoted (default 3)
#   BENCH_DETECT_COUNT  photos in the set (default 11)
#   BENCH_DETECT_SIZE   size of the synthetic photos (default 3072x2048)
#   BENCH_CPUS          run the program on these cores only (taskset -c, for
#                       example 0,1)
#   BENCH_BASELINE_REV  git revision whose libbrinvex.so is the baseline
#                       (default 5eff951, the library before tiling; "none"
#                       measures this build alone)
#   BENCH_BASELINE_LIB  an already built baseline libbrinvex.so instead
#   BENCH_WORK          working folder (default: a new temporary folder,
#                       removed at the end unless BENCH_KEEP=1); photos and
#                       the baseline build found there are reused
#   JOBS                build jobs (default: all cores)
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$here/$build ;; esac
runs=${BENCH_DETECT_RUNS:-3}
count=${BENCH_DETECT_COUNT:-11}
size=${BENCH_DETECT_SIZE:-3072x2048}
cpus=${BENCH_CPUS:-}
jobs=${JOBS:-$(nproc)}
data=$here/../shared/data

source "$here/scripts/bench-common.sh"
bench_timing_tools

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF -DKORV_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target korvantis brinvex zrk sift detect_probe synth >/dev/null
probe=$build/bin/detect_probe
after=$build/bin/libbrinvex.so

bench_work_folder korv-detect

before=${BENCH_BASELINE_LIB:-}
rev=${BENCH_BASELINE_REV:-5eff951}
if [ -z "$before" ] && [ "$rev" != none ]; then
  before=$work/baseline/build/bin/libbrinvex.so
  if [ ! -f "$before" ]; then
    echo "== building libbrinvex.so of $rev" >&2
    rm -rf "$work/baseline"
    mkdir -p "$work/baseline/src"
    git -C "$here" archive "$rev" | tar -x -C "$work/baseline/src" || die "no revision $rev"
    cmake -S "$work/baseline/src" -B "$work/baseline/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKORV_TESTS=OFF >/dev/null
    cmake --build "$work/baseline/build" -j "$jobs" --target brinvex >/dev/null
  fi
fi
[ -z "$before" ] || [ -f "$before" ] || die "no baseline library at $before"

# Program folders: this build's, and a copy with the baseline library.
rm -rf "$work/bin-after" "$work/bin-before"
cp -a "$build/bin" "$work/bin-after"
if [ -n "$before" ]; then
  cp -a "$build/bin" "$work/bin-before"
  cp "$before" "$work/bin-before/libbrinvex.so"
fi

photos=$work/photos
if [ "$(ls "$photos"/*.jpg 2>/dev/null | wc -l)" != "$count" ]; then
  rm -rf "$photos"
  "$build/bin/synth" --out "$photos" --count "$count" --size "$size" >/dev/null || die "synth failed"
fi
(cd "$photos" && ls -1 -- *.jpg) >"$photos/bench-list.txt"
mapfile -t synth < <(ls "$photos"/*.jpg)

# The program warns that detection may take (w/2^k)(h/2^k) 384 bytes, with k
# the halvings that bring the photo within half the largest dimension (3200).
estimate_mb=$(echo "$size" | awk -F'x' '{ w = $1; h = $2; while (w > 1600 || h > 1600) { w = int(w / 2); h = int(h / 2) } printf "%d", w * h * 384 / 1048576 }')

configs=(after)
[ -z "$before" ] || configs=(before after)
results=$work/results
rm -rf "$results"
mkdir -p "$results"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for ((r = 0; r < runs; ++r)); do
  for c in "${configs[@]}"; do
    folder=$work/bin-after
    [ "$c" = before ] && folder=$work/bin-before
    rm -f "$photos"/*.sift
    (cd "$photos" && /usr/bin/time -f '%e %U %S %M %R' -o "$results/time" \
      "${pin[@]}" "$folder/korvantis" brinvex bench-list.txt >"$results/$c.log" 2>&1) ||
      die "detection failed ($c), see $results/$c.log"
    [ "$(ls "$photos"/*.sift | wc -l)" = "$count" ] || die "missing feature files ($c)"
    tail -n 1 "$results/time" >>"$results/$c"
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

median() { cut -d' ' -f"$1" | sort -n | awk '{ v[++n] = $1 } END { print n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'; }
for c in "${configs[@]}"; do
  awk '{ printf "%s %.2f %s %.0f %.2f\n", $1, ($2 + $3) / $1, $3, $4 / 1024, $5 / 1e6 }' "$results/$c" >"$results/$c.rows"
done

cores=${cpus:-all $(nproc)}
echo
echo "Detection of $count photos of $size by \`korvantis brinvex\`, $runs runs interleaved (median, range); cores: $cores; $started; load average $load_start at the start, $load_end at the end; the program's estimate for this size: $estimate_mb MB"
echo
echo "| library | wall s | cores busy | system s | peak MB | minor faults (M) |"
echo "|---|---|---|---|---|---|"
for c in "${configs[@]}"; do
  case $c in
    before) name="before tiling ($rev)"; [ -n "${BENCH_BASELINE_LIB:-}" ] && name="baseline" ;;
    after) name="this build" ;;
  esac
  rows=$results/$c.rows
  echo "| $name | $(column_median 1 %.1f <"$rows") | $(column_median 2 %.1f <"$rows") | $(column_median 3 %.1f <"$rows") | $(column_median 4 %.0f <"$rows") | $(column_median 5 %.2f <"$rows") |"
done
if [ -n "$before" ]; then
  # Each run's pair met the same load, so the ratio is taken run by run.
  paste -d' ' "$results/after.rows" "$results/before.rows" | awk '{ print $1 / $6 }' | sort -n |
    awk '{ v[++n] = $1 } END { m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "\nWall time, this build / baseline, run by run: median %.2f (%.2f-%.2f)\n", m, v[1], v[n] }'
  echo
  echo "Keypoints of the baseline found again (within 0.5 px and 2% of scale)"
  real=()
  for f in "$data"/ET/*.jpg "$data"/berlin/*.jpg; do [ -f "$f" ] && real+=("$f"); done
  [ ${#real[@]} -gt 0 ] || echo "(no ET or berlin photos under $data)"
  peak() { awk '/^total/ { print $(NF - 1) }'; }
  p_before=$("${pin[@]}" "$probe" --lib "$before" --dump "$work/before.keys" "${real[@]}" "${synth[@]}" | peak)
  p_after=$("${pin[@]}" "$probe" --lib "$after" --dump "$work/after.keys" "${real[@]}" "${synth[@]}" | peak)
  p_fmc=$("${pin[@]}" "$probe" --lib "$after" --fmc --dump "$work/fmc.keys" "${real[@]}" "${synth[@]}" | peak)
  echo "(library alone, photos one after another: peak $p_before MB before, $p_after MB this build, $p_fmc MB with \"-fmc\")"
  echo "-- default option words"
  "$probe" --compare "$work/before.keys" "$work/after.keys" | sed "s|$data/||; s|$photos/||"
  echo "-- with the memory cap"
  "$probe" --compare "$work/before.keys" "$work/fmc.keys" | tail -n 1
fi
