/*
 * Runs the sfm pipeline on a workspace of its own per entry; the unique_ptr deletes that workspace
 * when the entry returns, however it ends.
 */
#include "modelio/BatchSfm.h"

#include <memory>
#include <new>

#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"

namespace {

std::unique_ptr<NViewMatcher> NewWorkspace() {
  // A non-throwing allocation, so a workspace that cannot be made gives one ERROR line and a
  // result of 0 rather than an exception.
  std::unique_ptr<NViewMatcher> workspace(new (std::nothrow) NViewMatcher());
  if (!workspace) GlobalTasks::GlobalPrintFormated("ERROR: Not enough memory for a workspace\r\n");
  return workspace;
}

}  // namespace

int ExecuteBatchSfm(const BatchOptions& options) {
  std::unique_ptr<NViewMatcher> workspace = NewWorkspace();
  return workspace ? workspace->ExcecuteSFM(options) : 0;
}

int PhotoCollectionSfM(const char* input, const char* output) {
  std::unique_ptr<NViewMatcher> workspace = NewWorkspace();
  return workspace ? workspace->ExcecuteSFM("sfm", input, output, nullptr) : 0;
}

int MatchPhotoSet(const std::vector<std::string>& paths) {
  std::unique_ptr<NViewMatcher> workspace = NewWorkspace();
  if (!workspace) return 0;
  workspace->AddMultiplePhoto(paths, 0);
  return workspace->ComputeMissingMatch(nullptr, 0);
}
