// Fault-injection switches of libbrinvex.so, read from the environment at
// each use so that a test can flip them between calls. All are off unless
// set; they let the program's binding tests reach every failure path:
//   KORV_BRINVEX_FAIL_CREATE=1        CreateNewBrinvex returns null
//   KORV_BRINVEX_FAIL_CREATE_MATCH=1  CreateNewBrinvexMatch returns null
//   KORV_BRINVEX_GL_RESULT=<n>        PrepareGLContext returns n (normally 2)
//   KORV_BRINVEX_FAIL_SELFTEST=1      orientations turned by a right angle, so the
//                                     binding's detection self-test fails
//   KORV_BRINVEX_FAIL_DETECT=1        DetectInPixels returns 0
//   KORV_BRINVEX_ZERO_FEATURES=1      detection succeeds and finds nothing
//   KORV_BRINVEX_MATCH_CONTEXT=<n>    PrepareContext returns n (normally 1)
//   KORV_BRINVEX_CUDA_CONTEXT=<n>     the same, only after SelectDevice(>2)
//   KORV_BRINVEX_FAIL_MATCH=1         MatchLoaded and MatchLoadedGuided find
//                                     nothing, so the matching self-test fails
#ifndef KORV_STANDINS_BRINVEX_STANDINSWITCHES_H
#define KORV_STANDINS_BRINVEX_STANDINSWITCHES_H

namespace brinvex {

// True when the variable is set to a nonzero number.
bool SwitchOn(const char* name);
// The variable's integer value, or `fallback` when it is unset or not a number.
int SwitchValue(const char* name, int fallback);

// Bookkeeping behind the query functions the tests use.
void NoteOptions(int count, char** words);
void NoteLanguage(int language);
// Returns the number of live detectors after the change.
int CountDetector(int delta);
void CountMatcher(int delta);
// The threads the latest detector or matcher chose.
void NoteThreads(bool detector, int threads);

}  // namespace brinvex

#endif  // KORV_STANDINS_BRINVEX_STANDINSWITCHES_H
