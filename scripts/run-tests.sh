#!/usr/bin/env bash
# Runs the CTest suite of a build folder under a private Xvfb display with
# Mesa's software GL, so that tests needing GLX have a display.
set -euo pipefail
build=${1:-build-test}
shift || true

root=$(cd "$(dirname "$0")/.." && pwd)
export LIBGL_ALWAYS_SOFTWARE=1
export LP_NUM_THREADS=${LP_NUM_THREADS:-2}
# Mesa's software driver and the toolkit's caches keep allocations to the end of the process.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:suppressions=$root/scripts/asan-suppressions.txt}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if command -v Xvfb >/dev/null; then
  for n in $(seq 90 140); do
    [ -e /tmp/.X$n-lock ] && continue
    # -noreset: a server that resets when its last client leaves refuses
    # the next test's connection meanwhile.
    Xvfb :$n -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
    if kill -0 "$xvfb_pid" 2>/dev/null; then export DISPLAY=:$n; break; fi
    xvfb_pid=
  done
fi

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
