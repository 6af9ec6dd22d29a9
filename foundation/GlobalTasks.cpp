#include "foundation/GlobalTasks.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>

volatile int GlobalTasks::__TerminateFlag = 0;
int GlobalTasks::__bSilent = 0;
int GlobalTasks::__bConsoleLineFlush = 0;
int GlobalTasks::__bEnableDeterminism = 0;
pthread_t GlobalTasks::__TaskThread = 0;

static Functor1<const char*>* __external_logger = nullptr;
static pthread_mutex_t __TaskMutex = PTHREAD_MUTEX_INITIALIZER;

int GlobalTasks::GlobalPrintFormated(const char* format, ...) {
  if (__bSilent > 0) return 0;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  GlobalPrintSTR(text);
  return 1;
}

void GlobalTasks::GlobalPrintSTR(const char* text) {
  if (__bSilent > 0 || text == nullptr) return;
  fputs(text, stdout);
}

void GlobalTasks::SetExternalLogger(Functor1<const char*>* logger) { __external_logger = logger; }

int GlobalTasks::GlobalNewTask(const char* title) {
  if (pthread_mutex_lock(&__TaskMutex) != 0) return 0;
  if (title && title[0]) GlobalPrintFormated("\r\n%s, begin...\r\n", title);
  return 1;
}

void GlobalTasks::GlobalEndTask() {
  pthread_mutex_unlock(&__TaskMutex);
  __TaskThread = 0;
  __TerminateFlag = 0;
}

int GlobalTasks::GlobalTestNewTask() {
  if (pthread_mutex_trylock(&__TaskMutex) != 0) return 0;
  pthread_mutex_unlock(&__TaskMutex);
  return 1;
}
