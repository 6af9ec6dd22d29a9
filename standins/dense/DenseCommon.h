// Small helpers shared by the stand-in dense programs: strict argument
// parsing, error messages and writing result files whole.
#ifndef KORV_STANDINS_DENSE_DENSECOMMON_H
#define KORV_STANDINS_DENSE_DENSECOMMON_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dense {

// Exit status of a failed run. The caller also counts status 1 as success,
// so failures must use something else.
constexpr int kFailure = 2;

// Prints "ERROR: <text>" on standard error and returns false, so that a
// failing step can be written as `return Error(...)`.
bool Error(const std::string& text);

// Whole-text numbers only: "12x", "" or an out-of-range value are refused.
bool ParseInt(const char* text, int& value);
bool ParseReal(const char* text, double& value);

// The dense folder as the caller passes it, ending in '/'. A caller that
// quotes a folder holding a blank for a shell may still hand us the quotes
// when it starts us without one; they are dropped unless the quoted name
// itself is a folder.
std::string FolderArgument(const char* text);

bool IsFolder(const std::string& path);
bool ReadWholeFile(const std::string& path, std::string& contents, size_t max_bytes);

// Writes every (path, contents) pair so that each target holds either its
// old contents or the new ones: all are written beside their targets first
// and renamed over them only when every one was written. On failure nothing
// is renamed and the side files are removed.
bool WriteFilesWhole(const std::vector<std::pair<std::string, std::string>>& files);

// Calls body(k) for k in [0, count) on up to `threads` threads and joins
// them; with one thread the loop runs on the caller. An exception of a body
// stops the loop and is thrown again on the caller once all have joined.
void ParallelFor(int count, int threads, const std::function<void(int)>& body);

// Runs a program's work, turning what a library throws (out of memory, for
// one) into a message and the failure status.
int RunGuarded(const std::function<int()>& work);

}  // namespace dense

#endif
