#!/usr/bin/env bash
# The photos-to-model road, timed stage by stage: `korvantis sfm` cold (no
# feature or match files) and warm (both cached), and COLMAP's CPU road on the
# same photos when `colmap` is installed. Prints one table of medians.
#
#   scripts/bench-road.sh [build-dir]            (default build-bench)
#
# Environment:
#   BENCH_SETS        sets to run (default "ET synth24 synth96 synth200 big11");
#                     synthN renders N photos of 1024 x 768 with tools/synth,
#                     bigN N photos of 3072 x 2048
#   BENCH_RUNS        runs per road, median quoted (default 3)
#   BENCH_RUNS_LARGE  runs per road for large sets (default 1)
#   BENCH_LARGE       photos from which a set counts as large (default 200)
#   BENCH_COLMAP      0 skips COLMAP even when it is installed
#   BENCH_COLMAP_MAX  largest set (in photos) COLMAP runs on (default 96);
#                     its exhaustive matching of 200 photos takes over an hour
#   BENCH_WORK        working folder (default: a new temporary folder, removed
#                     at the end unless BENCH_KEEP=1)
#   BENCH_KORVANTIS   time this program instead of the one built here
#   BENCH_BEFORE      also time this program ("before" rows), run for run
#                     right after the first, so that both meet the same load
#   BENCH_BEFORE_LIB  the same, with a copy of the program folder whose
#                     libbrinvex.so is this one
#   JOBS              build jobs (default: all cores)
#
# Stage times come from the program's own log lines, each stamped as it
# arrives: loading and detection end at the pair count that follows
# detection, matching at "Image Match finished", verification at "Geometric
# Verification finished", reconstruction (bundle adjustment included) at
# "Structure-From-Motion finished", file output at the end of the run. The
# bundle-adjustment column is the program's own total. With the matching
# pool, most pairs are verified by the worker that matched them, so the
# verification column holds only the pairs verified after matching.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$here/$build ;; esac
sets=${BENCH_SETS:-ET synth24 synth96 synth200 big11}
colmap_max=${BENCH_COLMAP_MAX:-96}
runs=${BENCH_RUNS:-3}
runs_large=${BENCH_RUNS_LARGE:-1}
jobs=${JOBS:-$(nproc)}
et_photos=$here/../shared/data/ET

source "$here/scripts/bench-common.sh"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian package 'time')"
command -v stdbuf >/dev/null || die "stdbuf is missing (coreutils)"

# The release program with the stand-ins it loads, and the renderer; cheap
# when already built.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF >/dev/null
targets=(synth)
[ -n "${BENCH_KORVANTIS:-}" ] || targets+=(korvantis brinvex zrk sift)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null
korv=${BENCH_KORVANTIS:-$build/bin/korvantis}
[ -x "$korv" ] || die "no program at $korv"
synth=$build/bin/synth

colmap_bin=
if [ "${BENCH_COLMAP:-1}" != 0 ] && command -v colmap >/dev/null; then colmap_bin=$(command -v colmap); fi

bench_work_folder korv-bench
results=$work/results
rm -rf "$results"
mkdir -p "$results" "$work/runs"

before=${BENCH_BEFORE:-}
if [ -z "$before" ] && [ -n "${BENCH_BEFORE_LIB:-}" ]; then
  [ -f "$BENCH_BEFORE_LIB" ] || die "no library at $BENCH_BEFORE_LIB"
  rm -rf "$work/before-bin"
  cp -a "$(dirname "$korv")" "$work/before-bin"
  cp "$BENCH_BEFORE_LIB" "$work/before-bin/libbrinvex.so"
  before=$work/before-bin/$(basename "$korv")
fi
[ -z "$before" ] || [ -x "$before" ] || die "no program at $before"

# Prefixes every line with the wall time at which it arrived.
stamp() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\t%s\n' "$EPOCHREALTIME" "${line%$'\r'}"
  done
}

peak_mb() { awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$1"; }

# Registered photos, points, models and mean reprojection error (pixels) of an
# NVM file; measurements are distorted, so they are undistorted before the
# comparison with the projection.
nvm_stats() {
  awk '
    { for (k = 1; k <= NF; ++k) tok[++n] = $k }
    END {
      i = 1
      if (tok[i++] !~ /^NVM_V3/) { print "bad"; exit }
      if (tok[i] == "FixedK") i += 6
      models = 0; points = 0; obs = 0; sum = 0
      while (i <= n) {
        nc = tok[i++] + 0
        if (nc <= 0) break
        for (c = 0; c < nc; ++c) {
          name[c] = tok[i++]; f[c] = tok[i++]
          qw = tok[i++]; qx = tok[i++]; qy = tok[i++]; qz = tok[i++]
          C0[c] = tok[i++]; C1[c] = tok[i++]; C2[c] = tok[i++]
          k1[c] = tok[i++] / (f[c] * f[c]); k2[c] = tok[i++] / (f[c] * f[c] * f[c] * f[c])
          q = sqrt(qw * qw + qx * qx + qy * qy + qz * qz); qw /= q; qx /= q; qy /= q; qz /= q
          r00[c] = 1 - 2 * (qy * qy + qz * qz); r01[c] = 2 * (qx * qy - qw * qz); r02[c] = 2 * (qx * qz + qw * qy)
          r10[c] = 2 * (qx * qy + qw * qz); r11[c] = 1 - 2 * (qx * qx + qz * qz); r12[c] = 2 * (qy * qz - qw * qx)
          r20[c] = 2 * (qx * qz - qw * qy); r21[c] = 2 * (qy * qz + qw * qx); r22[c] = 1 - 2 * (qx * qx + qy * qy)
        }
        np = tok[i++] + 0
        if (np > 0) {
          ++models; points += np
          for (c = 0; c < nc; ++c) registered[name[c]] = 1
        }
        for (p = 0; p < np; ++p) {
          X = tok[i++] - 0; Y = tok[i++] - 0; Z = tok[i++] - 0; i += 3
          m = tok[i++] + 0
          for (j = 0; j < m; ++j) {
            c = tok[i++] + 0; i++; x = tok[i++]; y = tok[i++]
            dx = X - C0[c]; dy = Y - C1[c]; dz = Z - C2[c]
            xc = r00[c] * dx + r01[c] * dy + r02[c] * dz
            yc = r10[c] * dx + r11[c] * dy + r12[c] * dz
            zc = r20[c] * dx + r21[c] * dy + r22[c] * dz
            if (zc == 0) continue
            r2 = x * x + y * y; d = 1 + k1[c] * r2 + k2[c] * r2 * r2
            ex = f[c] * xc / zc - x * d; ey = f[c] * yc / zc - y * d
            sum += sqrt(ex * ex + ey * ey); ++obs
          }
        }
      }
      reg = 0; for (k in registered) ++reg
      printf "registered %d\npoints %d\nmodels %d\nerror %s\n", reg, points, models, obs ? sprintf("%.3f", sum / obs) : "n/a"
    }' "$1"
}

# Stage times from a stamped log; t0 is the start of the run, t1 its end.
log_stages() {
  awk -F'\t' -v t0="$2" -v t1="$3" '
    function first(key, t) { if (!(key in at)) at[key] = t }
    $2 ~ /pairs to compute match/ { first("pairs", $1) }
    $2 ~ /Feature Detection finished/ { first("detect", $1) }
    $2 ~ /Image Match finished/ { first("match", $1) }
    $2 ~ /Geometric Verification finished/ { first("verify", $1) }
    $2 ~ /Structure-From-Motion finished/ { first("recon", $1) }
    $2 ~ /seconds on Bundle Adjustment \(\+\)/ { split($2, w, "("); ba = w[1] + 0; has_ba = 1 }
    END {
      if ("pairs" in at) d = at["pairs"]; else if ("detect" in at) d = at["detect"]; else d = ""
      if (d == "" || !("recon" in at)) { print "detect n/a\nmatch n/a\nverify n/a\nrecon n/a\nba n/a\noutput n/a"; exit }
      m = ("match" in at) ? at["match"] : d
      v = ("verify" in at) ? at["verify"] : m
      printf "detect %.2f\nmatch %.2f\nverify %.2f\nrecon %.2f\n", d - t0, m - d, v - m, at["recon"] - v
      printf "ba %s\noutput %.2f\n", has_ba ? sprintf("%.2f", ba) : "n/a", t1 - at["recon"]
    }' "$1"
}

na_model() { printf 'registered n/a\npoints n/a\nmodels n/a\nerror n/a\n'; }

# One run of `korvantis sfm` on a photo folder; writes key/value results. The
# full log goes to $tag.full; only the marker lines are stamped, so a chatty
# stage never waits on the stamping loop.
markers='pairs to compute match|Feature Detection finished|Image Match finished|Geometric Verification finished|Structure-From-Motion finished|seconds on Bundle Adjustment|ERROR: |Totally .* used'
run_korvantis() {
  local photos=$1 tag=$2 out=$3 program=${4:-$korv} t0 t1 rc
  t0=$EPOCHREALTIME
  set +e
  /usr/bin/time -v -o "$tag.time" stdbuf -oL "$program" sfm "$photos/" "$tag.nvm" 2>&1 </dev/null |
    tee "$tag.full" | grep --line-buffered -E "$markers" | stamp >"$tag.log"
  rc=${PIPESTATUS[0]}
  set -e
  t1=$EPOCHREALTIME
  {
    if [ "$rc" = 0 ] && [ -s "$tag.nvm" ]; then
      log_stages "$tag.log" "$t0" "$t1"
      awk -v a="$t0" -v b="$t1" 'BEGIN { printf "total %.2f\n", b - a }'
      nvm_stats "$tag.nvm"
    else
      printf 'detect n/a\nmatch n/a\nverify n/a\nrecon n/a\nba n/a\noutput n/a\ntotal n/a\n'
      na_model
    fi
    echo "peak $(peak_mb "$tag.time")"
  } >"$out"
  [ "$rc" = 0 ]
}

# Detection alone through `korvantis brinvex`, for a program whose sfm mode
# fails: only the detection and memory columns are filled.
run_brinvex() {
  local photos=$1 tag=$2 out=$3 t0 t1
  (cd "$photos" && ls -1 -- *.jpg) >"$photos/bench-list.txt"
  t0=$EPOCHREALTIME
  (cd "$photos" && /usr/bin/time -v -o "$tag.time" stdbuf -oL "$korv" brinvex bench-list.txt 2>&1 </dev/null | stamp >"$tag.log") || true
  t1=$EPOCHREALTIME
  {
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "detect %.2f\n", b - a }'
    printf 'match n/a\nverify n/a\nrecon n/a\nba n/a\noutput n/a\ntotal n/a\n'
    na_model
    echo "peak $(peak_mb "$tag.time")"
  } >"$out"
}

# COLMAP's CPU road: extraction, exhaustive matching (verification included)
# and the mapper; its model is read by model_analyzer.
run_colmap() {
  local photos=$1 tag=$2 out=$3 t0 ta tb tc best peak=0 p ok=1
  rm -rf "$tag.colmap"
  mkdir -p "$tag.colmap/sparse"
  local db=$tag.colmap/database.db
  export QT_QPA_PLATFORM=offscreen
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$tag.time1" "$colmap_bin" feature_extractor --database_path "$db" --image_path "$photos" \
    --SiftExtraction.use_gpu 0 >"$tag.log" 2>&1 || ok=0
  ta=$EPOCHREALTIME
  [ $ok = 1 ] && { /usr/bin/time -v -o "$tag.time2" "$colmap_bin" exhaustive_matcher --database_path "$db" \
    --SiftMatching.use_gpu 0 >>"$tag.log" 2>&1 || ok=0; }
  tb=$EPOCHREALTIME
  [ $ok = 1 ] && { /usr/bin/time -v -o "$tag.time3" "$colmap_bin" mapper --database_path "$db" --image_path "$photos" \
    --output_path "$tag.colmap/sparse" >>"$tag.log" 2>&1 || ok=0; }
  tc=$EPOCHREALTIME
  for f in "$tag".time[123]; do
    [ -f "$f" ] || continue
    p=$(peak_mb "$f"); [ "${p:-0}" -gt "$peak" ] && peak=$p
  done
  {
    if [ $ok = 1 ]; then
      awk -v a="$t0" -v b="$ta" -v c="$tb" -v d="$tc" 'BEGIN {
        printf "detect %.2f\nmatch %.2f\nverify -\nrecon %.2f\nba -\noutput -\ntotal %.2f\n", b - a, c - b, d - c, d - a }'
    else
      printf 'detect n/a\nmatch n/a\nverify n/a\nrecon n/a\nba n/a\noutput n/a\ntotal n/a\n'
    fi
    # The model with the most registered photos; points and error are its own.
    best=$(for m in "$tag.colmap"/sparse/*/; do
             [ -d "$m" ] || continue
             "$colmap_bin" model_analyzer --path "$m" 2>&1 | awk '
               /Registered images:/ { r = $NF } /Points:/ { p = $NF }
               /Mean reprojection error:/ { e = $NF; sub(/px/, "", e) }
               END { if (r != "") print r, p, e }'
           done | sort -k1,1nr | head -n 1)
    if [ -n "$best" ]; then
      set -- $best
      printf 'registered %s\npoints %s\nmodels %s\nerror %.3f\n' "$1" "$2" "$(ls -d "$tag.colmap"/sparse/*/ | wc -l)" "$3"
    else
      na_model
    fi
    echo "peak $peak"
  } >"$out"
}


# A folder of hard links to the set's photos and nothing else.
fresh_copy() {
  rm -rf "$2"
  mkdir -p "$2"
  cp -l "$1"/*.jpg "$2"/ 2>/dev/null || cp "$1"/*.jpg "$2"/
}

declare -A photo_count
for s in $sets; do
  src=$(prepare_set "$s")
  photo_count[$s]=$(ls "$src"/*.jpg | wc -l)
  n=$runs
  [ "${photo_count[$s]}" -ge "${BENCH_LARGE:-200}" ] && n=$runs_large
  echo "== $s: ${photo_count[$s]} photos, $n run(s) per road" >&2
  sfm_runs=0
  for ((r = 1; r <= n; ++r)); do
    run=$work/runs/$s.$r
    fresh_copy "$src" "$run.photos"
    if run_korvantis "$run.photos" "$run.cold" "$results/$s.cold.$r"; then
      sfm_runs=$((sfm_runs + 1))
      run_korvantis "$run.photos" "$run.warm" "$results/$s.warm.$r" || true
    else
      echo "   sfm failed: $(grep -m1 'ERROR: ' "$run.cold.log" | cut -f2-)" >&2
      fresh_copy "$src" "$run.photos"
      run_brinvex "$run.photos" "$run.detect" "$results/$s.detect.$r"
    fi
    if [ -n "$before" ]; then
      fresh_copy "$src" "$run.photos"
      if run_korvantis "$run.photos" "$run.bcold" "$results/$s.bcold.$r" "$before"; then
        run_korvantis "$run.photos" "$run.bwarm" "$results/$s.bwarm.$r" "$before" || true
      fi
    fi
    if [ -n "$colmap_bin" ] && [ "${photo_count[$s]}" -le "$colmap_max" ]; then
      fresh_copy "$src" "$run.photos"
      run_colmap "$run.photos" "$run.colmap" "$results/$s.colmap.$r" || true
    fi
    rm -rf "$run.photos"
  done
  # A failed run counts as n/a; brinvex rows only when sfm never worked.
  if [ $sfm_runs = 0 ]; then rm -f "$results/$s".cold.* "$results/$s".warm.*; else rm -f "$results/$s".detect.*; fi
done

# Median of each key over the runs of one road; one n/a makes the median n/a.
median_of() {
  cat "$@" | awk '
    { v[$1] = v[$1] " " $2; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
    END {
      for (i = 1; i <= k; ++i) {
        key = order[i]; m = split(substr(v[key], 2), a, " "); bad = ""
        for (j = 1; j <= m; ++j) if (a[j] !~ /^-?[0-9.]+$/) bad = a[j]
        if (bad != "") { print key, bad; continue }
        for (x = 2; x <= m; ++x) for (y = x; y > 1 && a[y - 1] + 0 > a[y] + 0; --y) { t = a[y]; a[y] = a[y - 1]; a[y - 1] = t }
        med = m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
        print key, med
      }
    }'
}

fmt="%-9s %-9s %4s %8s %8s %8s %8s %8s %8s %9s %8s %9s %8s %7s\n"
echo
echo "Photos to model, wall seconds (medians); BA is part of recon; $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
printf "$fmt" set road runs detect match verify recon BA output total peakMB "reg/photo" points err_px
declare -A total_of detect_of match_of peak_of
for s in $sets; do
  for road in cold warm bcold bwarm detect colmap; do
    files=("$results/$s.$road".*)
    [ -f "${files[0]}" ] || continue
    declare -A v=()
    while read -r key value; do v[$key]=$value; done < <(median_of "${files[@]}")
    total_of[$s.$road]=${v[total]}
    detect_of[$s.$road]=${v[detect]}
    match_of[$s.$road]=${v[match]}
    peak_of[$s.$road]=${v[peak]}
    label=$road
    [ "$road" = cold ] || [ "$road" = warm ] && label="korv-$road"
    [ "$road" = detect ] && label="brinvex"
    [ "$road" = bcold ] && label="before-cold"
    [ "$road" = bwarm ] && label="before-warm"
    reg="${v[registered]}/${photo_count[$s]}"
    [ "${v[registered]}" = n/a ] && reg=n/a
    [ "${v[models]:-n/a}" != n/a ] && [ "${v[models]}" -gt 1 ] && reg="$reg(${v[models]}m)"
    printf "$fmt" "$s" "$label" "${#files[@]}" "${v[detect]}" "${v[match]}" "${v[verify]}" "${v[recon]}" "${v[ba]}" \
      "${v[output]}" "${v[total]}" "${v[peak]}" "$reg" "${v[points]}" "${v[error]}"
    unset v
  done
done
echo
for s in $sets; do
  k=${total_of[$s.cold]:-n/a} c=${total_of[$s.colmap]:-n/a}
  [ -n "$colmap_bin" ] && [ "${photo_count[$s]}" -le "$colmap_max" ] || c="n/a (COLMAP not run)"
  if [[ $k =~ ^[0-9.]+$ && $c =~ ^[0-9.]+$ ]]; then
    awk -v s="$s" -v k="$k" -v c="$c" 'BEGIN { printf "%-9s cold total / COLMAP total = %.2f\n", s, (c > 0 ? k / c : 0) }'
  else
    printf "%-9s cold total / COLMAP total = n/a (korvantis %s, COLMAP %s)\n" "$s" "$k" "$c"
  fi
done
if [ -n "$before" ]; then
  echo
  for s in $sets; do
    for road in cold warm; do
      a=${total_of[$s.$road]:-n/a} b=${total_of[$s.b$road]:-n/a}
      if [[ $a =~ ^[0-9.]+$ && $b =~ ^[0-9.]+$ ]]; then
        awk -v s="$s" -v r="$road" -v a="$a" -v b="$b" -v pa="${peak_of[$s.$road]}" -v pb="${peak_of[$s.b$road]}" 'BEGIN {
          printf "%-9s %-4s total / before = %.2f, peak %s MB / %s MB\n", s, r, (b > 0 ? a / b : 0), pa, pb }'
      else
        printf "%-9s %-4s total / before = n/a (%s, before %s)\n" "$s" "$road" "$a" "$b"
      fi
    done
  done
fi
# Detection should grow with the photos, matching with the pairs.
echo
echo "Cold road per unit: detection per photo, matching (with verification) per pair"
for s in $sets; do
  [ -n "${total_of[$s.cold]:-}" ] || continue
  awk -v s="$s" -v n="${photo_count[$s]}" -v d="${detect_of[$s.cold]}" -v m="${match_of[$s.cold]}" \
      -v p="${peak_of[$s.cold]}" 'BEGIN {
    pairs = n * (n - 1) / 2
    printf "%-9s %4d photos %6d pairs  detect %s s/photo  match %s ms/pair  peak %s MB\n", s, n, pairs,
      (d ~ /^[0-9.]+$/ ? sprintf("%.3f", d / n) : "n/a"), (m ~ /^[0-9.]+$/ ? sprintf("%.2f", 1000 * m / pairs) : "n/a"), p
  }'
done
if ls "$results"/*.detect.* >/dev/null 2>&1; then
  echo "brinvex rows: sfm failed on this build, so only detection (with photo loading) was timed."
fi
