/*
 * Decides which dense task a save dialog's answer starts, and makes the workspace name end in nvm.
 */
#include "gui/logic/DenseWorkspace.h"

#include <strings.h>

#include "foundation/GlobalUtil.h"

unsigned DenseTaskChoice(int filter, bool ctrl, bool shift, bool single_model) {
  const bool all_models = !single_model || shift;
  // The order matters here: filter 2 wins over CTRL, and CTRL wins over the all-models choice.
  if (filter == 2) return 34011;
  if (ctrl) return 34009;
  if (all_models) return 34010;
  return 33471;
}

std::string DenseWorkspaceName(const char* path) {
  const char* extension = GlobalUtil::GetFileEXT(path, 4);
  std::string name = path;
  if (extension == nullptr || strcasecmp(extension, "nvm") != 0) name += ".nvm";
  return name;
}
