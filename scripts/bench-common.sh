# Shared by the benchmark scripts; sourced, not run.

die() { echo "ERROR: $*" >&2; exit 1; }

# Checks for /usr/bin/time and sets `pin` to the taskset words for the CPUs
# in $cpus (empty: no pinning).
bench_timing_tools() {
  [ -x /usr/bin/time ] || die "/usr/bin/time is missing (Debian package 'time', scripts/install-deps.sh)"
  pin=()
  if [ -n "$cpus" ]; then
    command -v taskset >/dev/null || die "taskset is missing (util-linux)"
    pin=(taskset -c "$cpus")
  fi
}

# Sets `work` to $BENCH_WORK (made when missing) or to a new temporary folder
# named after $1, removed at exit unless BENCH_KEEP=1.
bench_work_folder() {
  if [ -n "${BENCH_WORK:-}" ]; then
    work=$BENCH_WORK
    mkdir -p "$work"
  else
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    [ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
  fi
}

# Photo sets: a fresh copy in $work/sets/<name>, from $et_photos or made
# with the generator $synth.
prepare_set() {
  local name=$1 dir=$work/sets/$1
  if [ -d "$dir" ] && ls "$dir"/*.jpg >/dev/null 2>&1; then echo "$dir"; return; fi
  mkdir -p "$dir"
  case $name in
    ET)
      [ -d "$et_photos" ] || die "no ET photos in $et_photos"
      cp "$et_photos"/*.jpg "$dir"/ ;;
    synth[0-9]*)
      "$synth" --out "$dir" --count "${name#synth}" --size 1024x768 >/dev/null || die "synth failed for $name" ;;
    big[0-9]*)
      "$synth" --out "$dir" --count "${name#big}" --size 3072x2048 >/dev/null || die "synth failed for $name" ;;
    *) die "unknown set $name (ET, synthN or bigN)" ;;
  esac
  echo "$dir"
}

# Median of a column, with the range when the runs differ.
column_median() {
  cut -d' ' -f"$1" | sort -n | awk -v f="$2" '{ v[++n] = $1 } END {
    m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    s = sprintf(f, m); if (n > 1 && sprintf(f, v[1]) != sprintf(f, v[n])) s = s " (" sprintf(f, v[1]) "-" sprintf(f, v[n]) ")"; print s }'
}
