#!/usr/bin/env bash
# The main job: reconstruct the project's own synthetic sample photos.
# The photos are rendered into the build tree the first time; feature and
# match files are written beside them and reused by later runs.
set -euo pipefail
cd "$(dirname "$0")/.."

photos=$PWD/build/demo-photos
if [ ! -f "$photos/list.txt" ]; then
  echo "Rendering the sample photos into $photos ..."
  build/bin/synth --out "$photos" --count 20 --path arc --arc 180
fi

model=$PWD/build/demo/model.nvm
mkdir -p "$(dirname "$model")"
# A folder input ends in '/': its .jpg files are the photos.
status=0
build/bin/korvantis sfm "$photos/" "$model" || status=$?
if [ "$status" -eq 0 ]; then
  echo "Model written to $model"
else
  echo "The reconstruction failed (exit status $status); see the log above." >&2
fi
exit "$status"
