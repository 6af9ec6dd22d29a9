// The program entry: start-up, then the mode its command line names.
#include <csignal>

#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "gui/ProgramEntry.h"

int main(int argc, char** argv) {
  GlobalUtil::InitGlobalUtil();
  signal(SIGSEGV, FaultHandler);
  return RunProgram(argc, argv);
}
