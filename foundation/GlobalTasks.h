#ifndef KORV_FOUNDATION_GLOBALTASKS_H_
#define KORV_FOUNDATION_GLOBALTASKS_H_

#include <pthread.h>
#include <cstdio>

// The system's one-operation callback interface.
template <class T>
class Functor1 {
 public:
  virtual ~Functor1() {}
  virtual void Call(T value) = 0;
};

// The one message sink, the log file, and tasks with the user-break flag.
// All state is process-wide. Any thread may print.
class GlobalTasks {
 public:
  // Formats at most 1023 characters and passes them to GlobalPrintSTR.
  // Returns 1 when printed, 0 when dropped because the log is silent.
  static int GlobalPrintFormated(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void GlobalPrintSTR(const char* text);

  static void SetExternalLogger(Functor1<const char*>* logger);

  static int GlobalNewTask(const char* title);
  static void GlobalEndTask();
  static int GlobalTestNewTask();

  static volatile int __TerminateFlag;
  static int __bSilent;
  static int __bConsoleLineFlush;
  static int __bEnableDeterminism;
  static pthread_t __TaskThread;
};

#endif  // KORV_FOUNDATION_GLOBALTASKS_H_
