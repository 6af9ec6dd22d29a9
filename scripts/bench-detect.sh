#!/usr/bin/env bash
# Detection of large photos through libbrinvex.so as the program drives it
# (the binding's option words), one process per measurement: seconds per
# megapixel and peak resident memory, with the default words and with the
# memory cap ("-fmc"), against the program's own memory estimate. With a
# baseline library, its rows are measured in the same run, interleaved run
# by run, and the keypoints of both are compared on real and synthetic photos.
#
#   scripts/bench-detect.sh [build-dir]          (default build-bench)
#
# Environment:
#   BENCH_DETECT_RUNS   runs per configuration, median quoted (default 5)
#   BENCH_DETECT_SIZE   size of the synthetic photos (default 3072x2048)
#   BENCH_BASELINE_REV  git revision whose libbrinvex.so is built and measured
#                       beside this build's (for example main)
#   BENCH_BASELINE_LIB  an already built baseline libbrinvex.so instead
#   BENCH_WORK          working folder (default: a new temporary folder,
#                       removed at the end unless BENCH_KEEP=1)
#   JOBS                build jobs (default: all cores)
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$here/$build ;; esac
runs=${BENCH_DETECT_RUNS:-5}
size=${BENCH_DETECT_SIZE:-3072x2048}
jobs=${JOBS:-$(nproc)}
data=$here/../shared/data

die() { echo "ERROR: $*" >&2; exit 1; }

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF -DKORV_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target detect_probe synth brinvex >/dev/null
probe=$build/bin/detect_probe
after=$build/bin/libbrinvex.so

source "$here/scripts/bench-common.sh"
bench_work_folder korv-detect

before=${BENCH_BASELINE_LIB:-}
if [ -z "$before" ] && [ -n "${BENCH_BASELINE_REV:-}" ]; then
  rev=${BENCH_BASELINE_REV}
  echo "== building libbrinvex.so of $rev" >&2
  rm -rf "$work/baseline"
  mkdir -p "$work/baseline/src"
  git -C "$here" archive "$rev" | tar -x -C "$work/baseline/src" || die "no revision $rev"
  cmake -S "$work/baseline/src" -B "$work/baseline/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKORV_TESTS=OFF >/dev/null
  cmake --build "$work/baseline/build" -j "$jobs" --target brinvex >/dev/null
  before=$work/baseline/build/bin/libbrinvex.so
fi
[ -z "$before" ] || [ -f "$before" ] || die "no baseline library at $before"

photos=$work/photos
if ! ls "$photos"/*.jpg >/dev/null 2>&1; then
  "$build/bin/synth" --out "$photos" --count 3 --size "$size" >/dev/null || die "synth failed"
fi
mapfile -t synth < <(ls "$photos"/*.jpg)

# The program warns that detection may take (w/2^k)(h/2^k) 384 bytes, with k
# the halvings that bring the photo within half the largest dimension (3200).
estimate_mb=$(echo "$size" | awk -F'x' '{ w = $1; h = $2; while (w > 1600 || h > 1600) { w = int(w / 2); h = int(h / 2) } printf "%d", w * h * 384 / 1048576 }')

# One photo per process, the configurations interleaved in every run.
configs=(after after-fmc)
[ -z "$before" ] || configs=(before after after-fmc)
results=$work/results
rm -rf "$results"
mkdir -p "$results"
for ((r = 0; r < runs; ++r)); do
  photo=${synth[r % ${#synth[@]}]}
  for c in "${configs[@]}"; do
    lib=$after; opt=()
    [ "$c" = before ] && lib=$before
    [ "$c" = after-fmc ] && opt=(--fmc)
    "$probe" --lib "$lib" "${opt[@]}" "$photo" | awk '/^total/ {
      gsub(",", ""); print $4, $8, $11 }' >>"$results/$c" || die "detection failed ($c)"
  done
done

median() { sort -n | awk '{ v[++n] = $1 } END { print n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'; }

echo
echo "Detection of one $size photo through libbrinvex.so, $runs runs interleaved; $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); the program's estimate for this size: $estimate_mb MB"
printf "%-10s %10s %12s %12s %10s\n" library s_per_MP "peak MB med" "peak MB max" keypoints
declare -A spm
for c in "${configs[@]}"; do
  spm[$c]=$(cut -d' ' -f1 "$results/$c" | median)
  printf "%-10s %10.3f %12s %12s %10s\n" "$c" "${spm[$c]}" "$(cut -d' ' -f3 "$results/$c" | median)" \
    "$(cut -d' ' -f3 "$results/$c" | sort -n | tail -n 1)" "$(cut -d' ' -f2 "$results/$c" | median)"
done
if [ -n "$before" ]; then
  awk -v a="${spm[after]}" -v b="${spm[before]}" 'BEGIN { printf "time per megapixel, after / before = %.2f\n", a / b }'
  echo
  echo "Keypoints of the baseline found again (within 0.5 px and 2% of scale)"
  real=()
  for f in "$data"/ET/*.jpg "$data"/berlin/*.jpg; do [ -f "$f" ] && real+=("$f"); done
  [ ${#real[@]} -gt 0 ] || echo "(no ET or berlin photos under $data)"
  "$probe" --lib "$before" --dump "$work/before.keys" "${real[@]}" "${synth[@]}" >/dev/null
  "$probe" --lib "$after" --dump "$work/after.keys" "${real[@]}" "${synth[@]}" >/dev/null
  "$probe" --lib "$after" --fmc --dump "$work/fmc.keys" "${real[@]}" "${synth[@]}" >/dev/null
  echo "-- default option words"
  "$probe" --compare "$work/before.keys" "$work/after.keys" | sed "s|$data/||; s|$photos/||"
  echo "-- with the memory cap"
  "$probe" --compare "$work/before.keys" "$work/fmc.keys" | tail -n 1
fi
