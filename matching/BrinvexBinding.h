#ifndef KORV_MATCHING_BRINVEXBINDING_H_
#define KORV_MATCHING_BRINVEXBINDING_H_

#include <atomic>
#include <string>

#include "Brinvex.h"

// A private GL context of the detector or the matcher. The views layer makes
// them (the core never calls GL or X itself) through
// DynamicBrinvex::__CreateContext; without that hook (batch runs) there is
// no context and the library runs without one.
class BrinvexContext {
 public:
  virtual ~BrinvexContext() {}
  // Nonzero while its window exists.
  virtual int IsUsable() = 0;
  // Nonzero when a GL context handle was made.
  virtual int HasGLContext() = 0;
  // Nonzero when the GL context is current on the calling thread.
  virtual int IsCurrent() = 0;
  // The context's recursive lock.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual void MakeCurrent() = 0;
  virtual void DoneCurrent() = 0;
};

// Holds a context current for one call into the library: nothing is taken
// for a null context or one already current on this thread; otherwise the
// lock is held (and the GL context made current) until the scope ends.
class BrinvexContextScope {
 public:
  explicit BrinvexContextScope(BrinvexContext* context);
  ~BrinvexContextScope() { Leave(); }
  void Leave();
  BrinvexContextScope(const BrinvexContextScope&) = delete;
  BrinvexContextScope& operator=(const BrinvexContextScope&) = delete;

 private:
  BrinvexContext* held_;
};

// The binding of libbrinvex.so: opens it on first use, makes, checks,
// self-tests and releases the detector and the matchers. One instance,
// g_brinvex. It takes no lock of its own: the detector belongs to the thread
// that extracts features, `matcher` to matching worker 0 and
// `second_matcher` to worker 1; mode switches must not overlap those calls.
// States of the library: not open (library_state 0, retried at every use)
// or open; of each object: none, made and checked, or released.
class DynamicBrinvex {
 public:
  void* library;
  RemoteBrinvex* remote;
  Brinvex* detector;           // in remote mode the remote object, or one made here without it
  BrinvexMatch* matcher;       // matching worker 0
  BrinvexMatch* second_matcher;  // matching worker 1
  BrinvexContext* detector_context;
  BrinvexContext* matcher_context;
  int unsupported;             // 1: no local detector or matcher is made
  int library_state;           // 0 not open, 1 open
  int mode;                    // detector mode, values of param_use_brinvex
  int language;                // <= 2 OpenGL matcher, > 2 CUDA device
  int fmax;                    // feature limit of a new matcher
  int detection_test;          // -1 not run, 0 failed, 1 passed
  char param_string[256];      // remote and customised parameters
  // 1 once a remote detector that could not be made was reported; a new
  // remote setting reports again.
  std::atomic<int> remote_reported;
  // In remote mode without its server: 1 once the detector made here
  // instead could not work; a new remote setting tries again.
  int local_unsupported;
  std::atomic<int> matching_test;  // as detection_test; polled by worker 1
  int memory_cap;              // nonzero "-fmc", zero "-nomc"
  // Words of the command line: once given they hold for the whole run, over
  // every later mode switch (an nv.ini load among them).
  int words_held;
  char held_words[256];
  // Library file name; tests point it at a missing file.
  const char* library_file;

  DynamicBrinvex();
  // Deletes the contexts and closes the library; the objects are not
  // destroyed.
  ~DynamicBrinvex();

  Brinvex* get_brinvex();
  BrinvexMatch* get_matcher();
  void release_brinvex();
  void release_matchgpu();
  int load_brinvex_lib();
  RemoteBrinvex* get_remote_combo();
  BrinvexMatch* get_matchgpu_part();
  void parse_brinvex_param();
  int test_brinvex(Brinvex* detector);
  int test_siftmatch(BrinvexMatch* matcher);
  int create_gl_context(BrinvexContext*& context);
  // Looks up a factory; null while the library is not open.
  void* find_function(const char* name);
  // Deletes the remote object (both roles) and clears the pointers to it.
  void destroy_remote();
  // Releases every object, deletes both contexts and closes the library.
  void release_all();
  void close_library();

  // Made by the views layer: a new context with a private window, or null.
  static BrinvexContext* (*__CreateContext)();
};

extern DynamicBrinvex g_brinvex;

// Splits option text in place into at most `max` words: blanks, tabs and
// line ends separate words, a double quote starts a word that runs to the
// next quote; other words run to the next blank. Returns the word count.
int SplitBrinvexWords(char* text, char** words, int max);

// The server and port that begin a remote detector setting ("server port
// [option words]"); false unless both are there and the port is 1 to 65535.
bool ReadRemoteServer(const char* setting, std::string* server, int* port);

#endif  // KORV_MATCHING_BRINVEXBINDING_H_
