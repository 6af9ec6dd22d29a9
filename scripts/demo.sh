#!/usr/bin/env bash
# The main job: reconstruct the project's own synthetic sample photos.
# The photos are rendered into the build tree the first time.
set -euo pipefail
cd "$(dirname "$0")/.."

photos=build/demo-photos
if [ ! -f "$photos/list.txt" ]; then
  echo "Rendering the sample photos into $photos ..."
  build/bin/synth --out "$photos" --count 20 --path arc --arc 180
fi

model=$PWD/build/demo/model.nvm
mkdir -p "$(dirname "$model")"
build/bin/korvantis sfm "$PWD/$photos/list.txt" "$model"
if [ -f "$model" ]; then
  echo "Model written to $model"
fi
