#!/usr/bin/env bash
# A cold `korvantis sfm` run (photos to model, detecting and matching every
# photo) of this build against earlier revisions of the program, interleaved
# run by run so that every program meets the same load, on the cores given
# or on all: wall time, CPU time (user + system), cores busy, peak memory,
# registered photos and points, and each baseline's wall and CPU time over
# this build's taken run by run. Prints markdown tables.
#
#   scripts/bench-cores.sh [build-dir]           (default build-bench)
#
# Environment:
#   BENCH_BASELINE_REVS  git revisions to build and time beside this build
#                        (default eba2308, the program before the detector's
#                        own SIFT); "none" times this build alone
#   BENCH_SETS           photo sets (default "ET big11"): ET is
#                        ../shared/data/ET, bigN N synthetic photos of
#                        3072 x 2048, synthN N of 1024 x 768
#   BENCH_RUNS           runs of each program per set (default 3)
#   BENCH_ET             the ET photos (default ../shared/data/ET)
#   BENCH_CPUS           run the programs on these cores only (taskset -c,
#                        for example 0,1)
#   BENCH_WORK           working folder (default: a new temporary folder,
#                        removed at the end unless BENCH_KEEP=1); photos and
#                        baseline builds found there are reused
#   JOBS                 build jobs (default: all cores)
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$here/$build ;; esac
revs=${BENCH_BASELINE_REVS:-eba2308}
[ "$revs" = none ] && revs=
sets=${BENCH_SETS:-ET big11}
runs=${BENCH_RUNS:-3}
cpus=${BENCH_CPUS:-}
jobs=${JOBS:-$(nproc)}
et_photos=${BENCH_ET:-$here/../shared/data/ET}

source "$here/scripts/bench-common.sh"
bench_timing_tools

targets=(korvantis brinvex zrk sift)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}" synth >/dev/null

synth=$build/bin/synth
bench_work_folder korv-cores

# Program folders: this build's, and one per baseline revision.
programs=(this)
declare -A folder=([this]=$build/bin)
for rev in $revs; do
  base=$work/rev-$rev
  if [ ! -x "$base/build/bin/korvantis" ]; then
    echo "== building $rev" >&2
    rm -rf "$base"
    mkdir -p "$base/src"
    git -C "$here" archive "$rev" | tar -x -C "$base/src" || die "no revision $rev"
    cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF >/dev/null
    cmake --build "$base/build" -j "$jobs" --target "${targets[@]}" >/dev/null
  fi
  programs+=("$rev")
  folder[$rev]=$base/build/bin
done

# Registered photos (cameras of models with points) and points of an NVM file.
nvm_counts() {
  awk '
    { for (k = 1; k <= NF; ++k) tok[++n] = $k }
    END {
      i = 2; if (tok[i] == "FixedK") i += 6
      cams = 0; pts = 0
      while (i <= n) {
        nc = tok[i++] + 0; if (nc <= 0) break
        i += 11 * nc
        np = tok[i++] + 0
        if (np > 0) { cams += nc; pts += np }
        for (p = 0; p < np; ++p) { i += 6; m = tok[i++] + 0; i += 4 * m }
      }
      print cams, pts
    }' "$1"
}

results=$work/results
rm -rf "$results"
mkdir -p "$results"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for s in $sets; do
  src=$(prepare_set "$s")
  count=$(ls "$src"/*.jpg | wc -l)
  echo "== $s: $count photos, $runs run(s) of ${programs[*]}" >&2
  for ((r = 1; r <= runs; ++r)); do
    # Each run starts with the next program, so none always goes first.
    order=()
    for ((k = 0; k < ${#programs[@]}; ++k)); do order+=("${programs[(r - 1 + k) % ${#programs[@]}]}"); done
    for p in "${order[@]}"; do
      run=$work/run
      rm -rf "$run"
      mkdir -p "$run/photos"
      cp "$src"/*.jpg "$run/photos"/
      /usr/bin/time -f '%e %U %S %M' -o "$run/time" "${pin[@]}" "${folder[$p]}/korvantis" sfm "$run/photos/" \
        "$run/model.nvm" >"$run/log" 2>&1 </dev/null || die "sfm failed ($p on $s), see $run/log"
      read -r wall user sys peak <"$run/time"
      read -r cams pts < <(nvm_counts "$run/model.nvm")
      echo "$wall $(echo "$user $sys" | awk '{ print $1 + $2 }') $peak $cams $pts" >>"$results/$s.$p"
    done
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# Median and range of a column of ratios, then the ratios in run order.
ratios() {
  cut -d' ' -f"$1" | awk '{ v[++n] = $1; o = o (n > 1 ? ", " : "") sprintf("%.2f", $1) } END {
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    printf "median %.2f (%.2f-%.2f; runs %s)", m, v[1], v[n], o }'
}

echo
echo "Cold \`korvantis sfm\`, $runs runs of each program interleaved (median, range); cores: ${cpus:-all} ($( "${pin[@]}" nproc) usable); $started; load average $load_start at the start, $load_end at the end"
for s in $sets; do
  echo
  echo "$s ($(ls "$work/sets/$s"/*.jpg | wc -l) photos):"
  echo
  echo "| program | wall s | CPU s | cores busy | peak MB | registered | points |"
  echo "|---|---|---|---|---|---|---|"
  for p in "${programs[@]}"; do
    rows=$results/$s.$p
    awk '{ printf "%s %s %.2f %.0f %s %s\n", $1, $2, $2 / $1, $3 / 1024, $4, $5 }' "$rows" >"$rows.t"
    name=$p; [ "$p" = this ] && name="this build"
    echo "| $name | $(column_median 1 %.2f <"$rows.t") | $(column_median 2 %.2f <"$rows.t") | $(column_median 3 %.1f <"$rows.t") | $(column_median 4 %.0f <"$rows.t") | $(column_median 5 %d <"$rows.t") | $(column_median 6 %d <"$rows.t") |"
  done
  for p in "${programs[@]}"; do
    [ "$p" = this ] && continue
    # Each run's programs met the same load, so ratios are taken run by run.
    paste -d' ' "$results/$s.this" "$results/$s.$p" | awk '{ printf "%.3f %.3f\n", $1 / $6, $2 / $7 }' >"$results/$s.$p.ratio"
    echo
    echo "Wall time, this build / $p, run by run: $(ratios 1 <"$results/$s.$p.ratio")"
    echo "CPU time, this build / $p, run by run: $(ratios 2 <"$results/$s.$p.ratio")"
  done
done
