#!/usr/bin/env bash
# Optional peer for `make bench`: installs Debian's colmap when it is missing.
# Never fails the benchmark run; without colmap its rows are left out.
set -uo pipefail
command -v colmap >/dev/null && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "NOTE: colmap is not installed and this is not root; the COLMAP rows are skipped" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends colmap >/dev/null; }; then
  echo "NOTE: colmap could not be installed; the COLMAP rows are skipped" >&2
fi
exit 0
