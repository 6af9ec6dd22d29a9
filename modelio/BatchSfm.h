#ifndef KORV_MODELIO_BATCHSFM_H_
#define KORV_MODELIO_BATCHSFM_H_

#include <string>
#include <vector>

#include "modelio/BatchOptions.h"

// The sfm pipeline of one batch request, run on the calling thread (the
// task thread) inside the caller's task: a workspace of its own, loading,
// features, matching, reconstruction, saving, the dense stage and ground
// control points, as the options ask. Returns 1 when the run did what it
// was asked, 0 when it failed (the reason is in the log).
int ExecuteBatchSfm(const BatchOptions& options);

// Library entries; nothing in the program calls them. Each makes a
// workspace of its own and deletes it at the end.
// The plain sfm run from an input to an output model file; as above.
int PhotoCollectionSfM(const char* input, const char* output);
// Features and matches of the listed photos, written beside them; returns
// the pairs matched (or verified when none needed matching).
int MatchPhotoSet(const std::vector<std::string>& paths);

#endif  // KORV_MODELIO_BATCHSFM_H_
