#!/usr/bin/env bash
# Runs the worker-pool, task-thread, viewer-selection, model-reader, estimator, paint-while-tasks and photo-lock thread tests of a ThreadSanitizer build; any report fails.
set -euo pipefail
build=${1:-build-tsan}
here=$(cd "$(dirname "$0")" && pwd)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tsan.supp ${TSAN_OPTIONS:-}"
# Tests that draw use Mesa's softpipe: llvmpipe's threads and shader
# compiler synchronise through futexes that ThreadSanitizer cannot see.
export GALLIUM_DRIVER=softpipe
for t in MatchThread_test PhotoThread_test TaskRunner_test WindowTasks_test Listener_test LogQueue_test \
    NViewMatcherSelection_test VisionUtilConcurrency_test RandomDraws_test SavedViews_test NViewMatcherLoad_test \
    PaintWhileTasks_test PhotoLocks_test; do
  echo "== $t (ThreadSanitizer)"
  (cd "$build/tests" && "./$t")
done
