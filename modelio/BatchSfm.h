#ifndef KORV_MODELIO_BATCHSFM_H_
#define KORV_MODELIO_BATCHSFM_H_

#include "modelio/BatchOptions.h"

// The sfm pipeline of one batch request, run on the calling thread (the
// task thread) inside the caller's task: a workspace of its own, loading,
// features, matching, reconstruction, saving, the dense stage and ground
// control points, as the options ask. Returns 1 when the run did what it
// was asked, 0 when it failed (the reason is in the log).
int ExecuteBatchSfm(const BatchOptions& options);

#endif  // KORV_MODELIO_BATCHSFM_H_
