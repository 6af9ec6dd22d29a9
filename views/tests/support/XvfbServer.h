// Test harness of the display tests: private X servers and child programs.
#ifndef KORV_VIEWS_TESTS_SUPPORT_XVFBSERVER_H_
#define KORV_VIEWS_TESTS_SUPPORT_XVFBSERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace korv_test {

// How long a display test waits for a condition before it fails: an ASan
// build on a loaded two-core machine can take many seconds for one frame.
constexpr int kWaitSeconds = 120;

// A private Xvfb (1280 x 1024 x 24, no TCP) for one test or one process:
// started by the constructor (extra words such as "+iglx" or "-extension",
// "GLX"), killed by its pid in the destructor. Tests that press keys, move
// the pointer or read the keyboard state need their own server: that state
// is server-wide.
class XvfbServer {
 public:
  explicit XvfbServer(const std::vector<std::string>& extra = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !name_.empty(); }
  // ":N", empty when the server did not start.
  const std::string& name() const { return name_; }
  // Points this process at the server: DISPLAY, software GL with two
  // rasteriser threads.
  void Export() const;
  // The same settings as "NAME=value" words for a child program.
  std::vector<std::string> Environment() const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The display for plain rendering tests: the run's shared server when
// DISPLAY is set, otherwise a private one started once for this process.
// Calls XInitThreads first. Empty when no server could be had.
std::string SharedDisplay();

// This process's environment with `changes` ("NAME=value"; an empty value
// removes the name), as "NAME=value" words for execve. A change without a
// name is left out and fails the test.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);

// The words as the null-terminated vector that exec takes; the words must
// outlive it. Made before a fork: the child of a threaded test may not allocate.
std::vector<char*> Pointers(std::vector<std::string>& words);

// RunProgram's result for a program still running at its deadline.
constexpr int kRunTimedOut = -2;

// Runs a program with argv (no shell), its environment extended by `env`
// ("NAME=value"; an empty value removes the name), and collects standard
// output and error. Returns the exit status, -1 when it did not exit
// normally, or kRunTimedOut when it was still running after `seconds`: it
// is then killed, and the output says so.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output,
               int seconds = kWaitSeconds);

// Keeps Mesa's driver loaded to the end of the process. Closing the last
// display that used it unloads it, and its known leaks then come from an
// unknown module that the leak checker's suppression (swrast_dri.so)
// cannot name. Call it while a GL context exists.
void PinGLDriver();

}  // namespace korv_test

#endif  // KORV_VIEWS_TESTS_SUPPORT_XVFBSERVER_H_
