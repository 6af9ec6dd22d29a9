# Shared by the benchmark scripts; sourced, not run.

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
