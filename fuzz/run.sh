#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a set time on a scratch copy
# of its seed corpus (the committed corpus is never touched).
#   fuzz/run.sh <build folder> <seconds per target> [target...]
# Crashing inputs land in <build folder>/fuzz-artifacts/<reader>/; add them to
# fuzz/corpus/<reader>/ by hand as regression seeds once fixed.
set -u
build=$1
seconds=$2
shift 2
source_dir=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for path in "$build"/fuzz/fuzz_*; do
    [ -x "$path" ] && targets+=("$(basename "$path")")
  done
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korv-fuzz-corpus-XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
failed=()
for target in "${targets[@]}"; do
  reader=${target#fuzz_}
  mkdir -p "$scratch/$reader" "$build/fuzz-artifacts/$reader"
  if [ -d "$source_dir/corpus/$reader" ]; then cp -- "$source_dir/corpus/$reader"/* "$scratch/$reader/"; fi
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$reader/" "$scratch/$reader"; then
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "ERROR: fuzz targets with faults: ${failed[*]}" >&2
  exit 1
fi
