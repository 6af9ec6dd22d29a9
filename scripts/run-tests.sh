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
# intercept_tls_get_addr=0: GCC 12's sanitizer runtime guesses the bounds of
# a new dynamic TLS block (thread-local data of a dlopen'ed library) from the
# 16 bytes before it when the block starts 16 bytes into a page; with this
# glibc those bytes are the allocator's chunk header, so now and then a bogus
# block is recorded and the leak check's scan of it crashes at exit ("Tracer
# caught signal 11"). Leaks are still found: the blocks stay reachable from
# each thread's descriptor, which the leak check scans.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0:suppressions=$root/scripts/asan-suppressions.txt}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if command -v Xvfb >/dev/null; then
  # Xvfb picks a free display itself and writes its number once it accepts
  # connections: a number picked here may be taken by a run starting beside
  # this one, and a loaded machine may take many seconds to bring it up.
  fifo_dir=$(mktemp -d)
  mkfifo "$fifo_dir/display"
  exec 3<>"$fifo_dir/display"
  rm -rf "$fifo_dir"
  # -noreset: a server that resets when its last client leaves refuses
  # the next test's connection meanwhile.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  n=
  for _ in $(seq 300); do
    read -r -t 1 n <&3 && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
  done
  exec 3<&-
  if [ -n "$n" ]; then
    export DISPLAY=:$n
  else
    echo "run-tests: no Xvfb display; display tests will fail" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
fi

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
