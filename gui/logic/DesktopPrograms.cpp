/*
 * Checks that the program a desktop launch would run lies on PATH before a file is opened with it,
 * so that a missing one is reported in the log.
 */
#include "gui/logic/DesktopPrograms.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

bool ProgramOnPath(const char* name) {
  const char* path = getenv("PATH");
  if (path == nullptr) return false;
  std::string folders(path);
  size_t start = 0;
  // The <= lets the last entry be tried: for "/a:/b" (size 5) it tries "/a", then, finding no ':',
  // sets end to 5 and tries "/b"; start 6 ends the loop.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    // An empty entry stands for the working directory, which is never searched here.
    if (end > start && access((folders.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool DesktopProgramFound(const char* text, const char* what, const char* where) {
  const std::vector<std::string> argv = GlobalUtil::GetLaunchCommand(text);
  if (argv.empty()) return false;
  if (ProgramOnPath(argv[0].c_str())) return true;
  GlobalTasks::GlobalPrintFormated("ERROR: no program to open %s (%s); it is %s\r\n", what, argv[0].c_str(), where);
  return false;
}
