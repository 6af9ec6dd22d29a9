#ifndef KORV_FOUNDATION_PROCESSSERVICES_H_
#define KORV_FOUNDATION_PROCESSSERVICES_H_

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

// A process-wide mutex per name, created on demand. The registry lives for
// the whole process. Lock() blocks while another thread holds the name, but
// never while holding the registry lock: the entry it found is pinned until
// its mutex is locked, so a sweep cannot free it meanwhile, and a thread
// waiting for one busy name holds up no other name. Hold one named mutex at
// a time.
class NamedMutexRegistry {
 public:
  NamedMutexRegistry() {}
  NamedMutexRegistry(const NamedMutexRegistry&) = delete;
  NamedMutexRegistry& operator=(const NamedMutexRegistry&) = delete;
  // Frees every mutex; none may be held or used any more.
  ~NamedMutexRegistry();

  // Returns the mutex of `name`, already locked by the caller, who unlocks it
  // with pthread_mutex_unlock. A registry holding more than 16 names first
  // frees every mutex that nobody holds or waits for.
  pthread_mutex_t* Lock(const char* name);
  // Number of registered names (for tests and diagnostics).
  int Size();

  // The photos' registry (CreateNamedMutex) and the match files' own one, so
  // a photo and a match file of the same name never share a mutex.
  static NamedMutexRegistry& Photos();
  static NamedMutexRegistry& MatchFiles();

 private:
  struct Entry {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Callers that found the entry and have not locked its mutex yet.
    std::atomic<int> pins{0};
  };
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::map<std::string, Entry*> mutexes_;
};

// A mutex of the photos' registry, returned locked. Release it with
// ReleaseNamedMutex, which keeps the count below.
pthread_mutex_t* CreateNamedMutex(const char* name);
// Locks a photo's own mutex (BasicImage::PhotoLock), counted as above.
void LockPhotoMutex(pthread_mutex_t* mutex);
void ReleaseNamedMutex(pthread_mutex_t* mutex);
// Photo mutexes the calling thread holds. A GL context lock must never be
// taken while it is above 0 (the order is context lock, then photo mutex);
// the views check it where they take a context lock.
int NamedMutexesHeld();

// Scratch buffer of the calling thread under `name`, resized to `size` bytes:
// growing zeroes the added bytes, shrinking keeps the memory, contents
// survive between calls. The pointer is valid until the thread's next
// request of the same name. Null for a new buffer of size 0. A null name
// frees every buffer of the calling thread and returns null; each thread
// that used buffers does so before it ends.
void* GetThreadLocalBuffer(const char* name, int size);

// Microseconds since the first call; the first call returns 0.
long _clock();

// Hands the free pages of every thread's malloc arena back to the system.
// Freed memory otherwise stays with the arena of the thread that used it
// (the detector's workers, the matching workers), where the next stage's
// threads cannot reuse it; called where one stage's buffers are all freed.
void ReturnFreedMemory();

// SIGSEGV handler: flushes every output stream, removes the files the
// process was writing beside their targets, restores the default action and
// lets the fault end the process with the usual report.
void FaultHandler(int signal_number);

// Test switch: with KORV_PAUSE naming a fifo and KORV_PAUSE_AT equal to
// `point` ("load model.nvm" after a load's first line, "save out.nvm" once a
// whole-file save has written its file beside the target), the first time
// the process reaches that point it says "korvantis: paused at " and the
// point on standard error and waits until a byte is written into the fifo,
// so that a test can act on the program at a known point. Otherwise nothing.
void PauseWhenAsked(const std::string& point);

// Start-up for use of the code as a library: raises the log's silent count
// (lowers it when silent is 0), stores a non-zero detector mode, runs
// GlobalUtil::InitGlobalUtil and opens a log file under the program folder.
FILE* InitializeDll(int silent, int detector_mode);

#endif  // KORV_FOUNDATION_PROCESSSERVICES_H_
