// The program entry: start-up, then the mode its command line names.
#include <malloc.h>

#include <csignal>

#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "gui/ProgramEntry.h"

int main(int argc, char** argv) {
  // Detection allocates and frees image pyramids of a few to some tens of
  // megabytes for every photo. Above glibc's default threshold each one is a
  // fresh mmap whose pages fault in again; kept in the heap they are reused,
  // which halves a cold run on small photo sets.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  GlobalUtil::InitGlobalUtil();
  signal(SIGSEGV, FaultHandler);
  InstallWindowModes();
  return RunProgram(argc, argv);
}
