#!/usr/bin/env bash
# The main job: reconstruct the project's own sample photos.
set -euo pipefail
build/bin/korvantis
