#include "modelio/BatchSfm.h"

#include "foundation/GlobalTasks.h"

int ExecuteBatchSfm(const BatchOptions& options) {
  (void)options;
  // The workspace and the reconstruction engine are not part of this build.
  GlobalTasks::GlobalPrintFormated("ERROR: 3D reconstruction is not built into this program yet\r\n");
  return 0;
}
