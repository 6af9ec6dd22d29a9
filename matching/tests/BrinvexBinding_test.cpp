/*
 * Drives the global detector binding against the library the fixture loads from the program
 * folder, and checks each outcome three ways: by the captured log, by the library's own query
 * functions (LastOptions, StandinState) and by the binding's fields. FakeContext is plugged in
 * through DynamicBrinvex::__CreateContext and counts creations, deletions and lock nesting, so the
 * tests can tell when the binding locks, makes current and frees its contexts. Environment
 * switches set by ScopedSwitch make the library fail at chosen steps. Because ResetBinding clears
 * __CreateContext, every test or case that wants contexts installs the factory again after each
 * reset.
 */
#include "matching/BrinvexBinding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matching/tests/BindingFixture.h"

namespace {

// A context that records how the binding holds it.
class FakeContext : public BrinvexContext {
 public:
  // Each construction is counted, and the newest instance is published through last, since the
  // binding owns the contexts it makes and gives the test no other handle.
  FakeContext() {
    ++made;
    last = this;
  }
  // The binding must unlock a context before deleting it, so a nonzero depth here fails the test.
  // Clearing last keeps tests from reading a freed context.
  ~FakeContext() override {
    ++deleted;
    EXPECT_EQ(depth, 0) << "context deleted while held";
    if (last == this) last = nullptr;
  }
  // The test sets these fields directly. Setting usable to 0 makes the next fetch drop this
  // context and make a new one.
  int IsUsable() override { return usable; }
  int HasGLContext() override { return gl; }
  int IsCurrent() override { return current; }
  // depth tracks nesting, so the lock is balanced once it returns to 0. locks only ever grows, so
  // a test compares it with a snapshot to see whether a call locked at all.
  void Lock() override { ++depth, ++locks; }
  void Unlock() override {
    EXPECT_GT(depth, 0);
    --depth;
  }
  // Checks the binding's order of calls: it must lock the context before making it current.
  void MakeCurrent() override {
    EXPECT_GT(depth, 0) << "made current without its lock";
    current = 1;
  }
  void DoneCurrent() override { current = 0; }

  // Matches the __CreateContext signature. The variant below reports no GL, which sends the
  // binding to CUDA.
  static BrinvexContext* Create() { return new FakeContext(); }
  static BrinvexContext* CreateWithoutGL() {
    FakeContext* c = new FakeContext();
    c->gl = 0;
    return c;
  }

  int usable = 1, gl = 1, current = 0, depth = 0, locks = 0;
  // These counters are never reset between tests, so tests compare them with values read just
  // before the call.
  static int made, deleted;
  static FakeContext* last;
};
int FakeContext::made = 0;
int FakeContext::deleted = 0;
FakeContext* FakeContext::last = nullptr;

// Copies the text into a zero-terminated char buffer because SplitBrinvexWords takes a writable
// char*. The result points into that buffer, so the strings are built before the buffer goes out
// of scope. At most 100 words are taken.
std::vector<std::string> Split(std::string text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  char* words[100];
  int n = SplitBrinvexWords(buffer.data(), words, 100);
  return std::vector<std::string>(words, words + n);
}

using Words = std::vector<std::string>;

// Cases for the splitter. Only a blank ends an unquoted word, and leading tab, CR and LF are
// skipped. Example: "\t\r\n a\r\n b  " gives "a\r\n" and "b". A pair of quotes yields an empty
// word, a lone trailing quote yields nothing, an unclosed quote runs to the end, and a closing
// quote ends its word even with no blank after it.
TEST(BrinvexWords, Splitting) {
  struct Case {
    const char* text;
    Words words;
  } cases[] = {
      {"-fo -1 \"a b\" -v 2 -da -nomc", {"-fo", "-1", "a b", "-v", "2", "-da", "-nomc"}},
      {"\t\r\n a\r\n b  ", {"a\r\n", "b"}},
      {"a\tb c", {"a\tb", "c"}},  // only a blank ends an unquoted word
      {"x \"\" y", {"x", "", "y"}},
      {"x \"", {"x"}},
      {"\"open ended", {"open ended"}},
      {"\"a\"b", {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.words) << c.text;

  // Gives 150 words against a limit of 100: only w0 to w99 are returned.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "w" + std::to_string(i) + " ";
  Words words = Split(many);
  ASSERT_EQ(words.size(), 100u);
  EXPECT_EQ(words.back(), "w99");
}

// A load that fails is not remembered. Each fetch tries again, logs both errors and leaves
// library_state at 0. get_matcher logs only the load error.
TEST_F(BindingTest, MissingLibraryIsReportedAtEveryFetch) {
  g_brinvex.library_file = "libbrinvex-not-there.so";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(g_brinvex.get_brinvex(), nullptr);
    EXPECT_EQ(Log(), "ERROR: unable to load  libbrinvex.so\r\nERROR: unable to get function address\r\n");
    EXPECT_EQ(g_brinvex.library_state, 0);
  }
  EXPECT_EQ(g_brinvex.get_matcher(), nullptr);
  EXPECT_EQ(Log(), "ERROR: unable to load  libbrinvex.so\r\n");
}

// libm loads but has no factory, so library_state is 1 and only the address error is logged.
TEST_F(BindingTest, LibraryWithoutTheFactory) {
  g_brinvex.library_file = "libm.so.6";
  EXPECT_EQ(g_brinvex.get_brinvex(), nullptr);
  EXPECT_EQ(Log(), "ERROR: unable to get function address\r\n");
  EXPECT_EQ(g_brinvex.library_state, 1);
  // No connection is tried, so none is said to have failed.
  GlobalUtil::SetModeBrinvex(-1, "server 7777");
  EXPECT_EQ(g_brinvex.get_brinvex(), nullptr);
  EXPECT_EQ(Log(),
            "ERROR: no remote detector can be made: the detector library is not loaded or has no remote detection; "
            "features are detected and matched here\r\n"
            "ERROR: unable to get function address\r\n");
  // Puts the mode back to local before teardown.
  GlobalUtil::SetModeBrinvex(1, nullptr);
}

// With no context factory the binding picks CUDA, passes just "-cuda" and keeps no context. A
// second fetch returns the same detector and logs nothing.
TEST_F(BindingTest, WithoutContextsTheLibraryRunsOnCuda) {
  Brinvex* detector = g_brinvex.get_brinvex();
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(Log(), "Switch Brinvex to CUDA\r\n");
  EXPECT_EQ(LastOptions(), "-cuda");
  EXPECT_EQ(g_brinvex.detector_context, nullptr);
  EXPECT_EQ(g_brinvex.get_brinvex(), detector) << "kept once checked";
  EXPECT_EQ(Log(), "");

  BrinvexMatch* matcher = g_brinvex.get_matcher();
  ASSERT_NE(matcher, nullptr);
  EXPECT_EQ(Log(), "Switch BrinvexMatch to CUDA\r\n");
  // The matcher follows the CUDA route too: the library sees language 3, and matching_test is set
  // to 1.
  EXPECT_EQ(StandinState("language"), 3);
  EXPECT_EQ(g_brinvex.matching_test.load(), 1);
  EXPECT_EQ(g_brinvex.get_matcher(), matcher);
}

// Each fault makes get_brinvex return null and free whatever it made. Only a bad GL result sets
// unsupported, and that blocks the retry at the end of the loop. The other two faults let the next
// fetch make a detector.
TEST_F(BindingTest, CheckFailuresReleaseTheDetector) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
    int unsupported;
  } cases[] = {
      {"KORV_BRINVEX_FAIL_CREATE", "1", "ERROR: unable to create Brinvex instance!\r\n", 0},
      {"KORV_BRINVEX_GL_RESULT", "1", "ERROR: brinvex doesn't work !!\r\n", 1},
      {"KORV_BRINVEX_FAIL_SELFTEST", "1", "ERROR: brinvex failed the detection test!!\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBinding();
    DynamicBrinvex::__CreateContext = FakeContext::Create;
    {
      // The switch is scoped so that the retry below runs without the fault.
      ScopedSwitch fault(c.name, c.value);
      EXPECT_EQ(g_brinvex.get_brinvex(), nullptr);
      EXPECT_EQ(Log(), c.message);
    }
    EXPECT_EQ(g_brinvex.unsupported, c.unsupported);
    EXPECT_EQ(g_brinvex.detector_context, nullptr);
    EXPECT_EQ(StandinState("detectors"), 0) << "nothing left alive";
    // Without the fault a detector is made again unless it was declared
    // unsupported, which stays until the mode changes.
    Brinvex* again = g_brinvex.get_brinvex();
    EXPECT_EQ(again != nullptr, c.unsupported == 0);
    EXPECT_EQ(Log(), "");
  }
}

// With a context, the default words for mode 1 with no memory cap are passed, and the context is
// released after the checks. Once usable drops to 0, the next fetch deletes the old context
// (deleted grows by 1), makes a new one, tests the new detector again and leaves exactly one
// detector alive in the library.
TEST_F(BindingTest, ContextIsHeldAroundEveryCallAndRemadeWhenItsWindowGoes) {
  DynamicBrinvex::__CreateContext = FakeContext::Create;
  int made = FakeContext::made;
  Brinvex* detector = g_brinvex.get_brinvex();
  ASSERT_NE(detector, nullptr) << Log();
  FakeContext* first = FakeContext::last;
  ASSERT_EQ(static_cast<BrinvexContext*>(first), g_brinvex.detector_context);
  EXPECT_EQ(FakeContext::made, made + 1);
  EXPECT_GE(first->locks, 1);
  EXPECT_EQ(first->depth, 0);
  EXPECT_EQ(first->current, 0) << "released after the checks";
  EXPECT_EQ(LastOptions(), "-v 0 -fo -1 -da -tc2 7680 -nomc");
  EXPECT_EQ(Log(), "");

  first->usable = 0;
  int deleted = FakeContext::deleted;
  Brinvex* second = g_brinvex.get_brinvex();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FakeContext::deleted, deleted + 1);
  EXPECT_NE(g_brinvex.detector_context, nullptr);
  EXPECT_EQ(g_brinvex.detection_test, 1) << "a new detector is tested again";
  EXPECT_EQ(StandinState("detectors"), 1);

  // A context already current on this thread is neither locked nor released.
  FakeContext* context = FakeContext::last;
  context->current = 1;
  int locks = context->locks;
  GlobalUtil::AllocateSiftPyramid(640, 480);
  EXPECT_EQ(context->locks, locks);
  EXPECT_EQ(context->current, 1);
  context->current = 0;
  GlobalUtil::AllocateSiftPyramid(640, 480);
  EXPECT_EQ(context->locks, locks + 1);
  EXPECT_EQ(context->depth, 0);
}

// A context without GL is dropped and the detector runs on CUDA.
TEST_F(BindingTest, ContextWithoutGLSwitchesToCuda) {
  DynamicBrinvex::__CreateContext = FakeContext::CreateWithoutGL;
  ASSERT_NE(g_brinvex.get_brinvex(), nullptr);
  EXPECT_EQ(Log(), "Switch Brinvex to CUDA\r\n");
  EXPECT_EQ(g_brinvex.detector_context, nullptr);
}

// The fixed words depend on the settings: memory_cap 1 swaps -nomc for -fmc, mode 2 appends -cuda,
// and mode 3 with no held words, like mode 0, gets the mode 1 words.
TEST_F(BindingTest, FixedOptionWords) {
  DynamicBrinvex::__CreateContext = FakeContext::Create;
  struct Case {
    int mode, memory_cap;
    const char* options;
  } cases[] = {
      {1, 0, "-v 0 -fo -1 -da -tc2 7680 -nomc"},
      {1, 1, "-v 0 -fo -1 -da -tc2 7680 -fmc"},
      {2, 0, "-v 0 -fo -1 -da -tc2 7680 -nomc -cuda"},
      {3, 0, "-v 0 -fo -1 -da -tc2 7680 -nomc"},  // mode 3 without words
      {0, 0, "-v 0 -fo -1 -da -tc2 7680 -nomc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ResetBinding();
    DynamicBrinvex::__CreateContext = FakeContext::Create;
    g_brinvex.mode = c.mode;
    g_brinvex.memory_cap = c.memory_cap;
    ASSERT_NE(g_brinvex.get_brinvex(), nullptr) << Log();
    EXPECT_EQ(LastOptions(), c.options);
    // A mode below 1 is stored as 1. For example, 0 becomes 1.
    EXPECT_EQ(g_brinvex.mode, c.mode < 1 ? 1 : c.mode);
  }
}

// Custom words are split, so quotes are dropped and "a b" reaches the library as one word. Only
// -da and the memory word are appended, not the fixed defaults.
TEST_F(BindingTest, CustomisedWordsReachTheDetector) {
  DynamicBrinvex::__CreateContext = FakeContext::Create;
  GlobalUtil::SetModeBrinvex(3, "-fo -1 \"a b\" -v 2");
  EXPECT_EQ(GlobalConfig::param_use_brinvex, 3);
  char text[256];
  EXPECT_EQ(GlobalUtil::GetModeBrinvex(text), 3);
  EXPECT_STREQ(text, "-fo -1 \"a b\" -v 2");
  ASSERT_NE(g_brinvex.get_brinvex(), nullptr) << Log();
  EXPECT_EQ(LastOptions(), "-fo -1 a b -v 2 -da -nomc");

  // New words while a detector exists: everything is released and the
  // library closed, so the next fetch starts afresh with them.
  GlobalUtil::SetModeBrinvex(3, "-fo 0");
  EXPECT_EQ(g_brinvex.detector, nullptr);
  EXPECT_EQ(g_brinvex.library_state, 0);
  ASSERT_NE(g_brinvex.get_brinvex(), nullptr);
  EXPECT_EQ(LastOptions(), "-fo 0 -da -nomc");

  // With a live detector, ChangeParamBrinvex passes the words straight to it, so the library sees
  // only those words.
  char extra0[] = "-maxd", extra1[] = "2000";
  char* extra[] = {extra0, extra1};
  GlobalUtil::ChangeParamBrinvex(2, extra);
  EXPECT_EQ(LastOptions(), "-maxd 2000") << "given as they are to the existing detector";
}

// With no detector, the words are stored joined by blanks, each followed by one blank, and null
// entries are skipped. The stored words put the binding in mode 3, and a count of 0 leaves mode 3
// in place.
TEST_F(BindingTest, ChangeParamWithoutDetectorMakesCustomisedMode) {
  char w0[] = "-fo", w1[] = "-1";
  char* words[] = {w0, nullptr, w1};
  GlobalUtil::ChangeParamBrinvex(3, words);
  char text[256];
  EXPECT_EQ(GlobalUtil::GetModeBrinvex(text), 3);
  EXPECT_STREQ(text, "-fo -1 ");
  GlobalUtil::ChangeParamBrinvex(0, words);
  EXPECT_EQ(GlobalUtil::GetModeBrinvex(nullptr), 3);
}

// The batch modes hand their words over before the workspace applies
// nv.ini's mode, and the detector is released after every detection pass:
// each detector made afterwards still gets the words.
TEST_F(BindingTest, ChangedWordsHoldOverEveryLaterSwitch) {
  // Runs once before any detector exists and once with a live detector. In both runs the held
  // "-tc2 200" must outlast every mode change that follows.
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "given to a live detector" : "given before any detector");
    ResetBinding();
    DynamicBrinvex::__CreateContext = FakeContext::Create;
    if (live) {
      ASSERT_NE(g_brinvex.get_brinvex(), nullptr) << Log();
    }
    char w0[] = "-tc2", w1[] = "200";
    char* words[] = {w0, w1};
    GlobalUtil::ChangeParamBrinvex(2, words);
    for (int mode : {1, 0, -1, 2, 3, -2}) {
      SCOPED_TRACE(mode);
      // -2 frees the current detector first, so each fetch below builds a new one. Every mode,
      // including 0 and the negative ones, still reports 3 and uses the held words.
      GlobalUtil::SetModeBrinvex(-2, nullptr);
      GlobalUtil::SetModeBrinvex(mode, nullptr);
      char text[256];
      EXPECT_EQ(GlobalUtil::GetModeBrinvex(text), 3);
      EXPECT_STREQ(text, "-tc2 200 ");
      ASSERT_NE(g_brinvex.get_brinvex(), nullptr) << Log();
      EXPECT_EQ(LastOptions(), "-tc2 200 -da -nomc");
    }
  }
}

// Setting the same mode with no string changes nothing. -2 frees the detector but keeps both the
// mode setting and the loaded library. 0 turns the detector off while the binding's mode stays 1.
// Mode 2 is refused without a local display.
TEST_F(BindingTest, ModeSwitches) {
  DynamicBrinvex::__CreateContext = FakeContext::Create;
  Brinvex* detector = g_brinvex.get_brinvex();
  ASSERT_NE(detector, nullptr);
  GlobalUtil::SetModeBrinvex(1, nullptr);
  EXPECT_EQ(g_brinvex.detector, detector) << "same mode, same empty string: nothing happens";

  GlobalUtil::SetModeBrinvex(-2, nullptr);
  EXPECT_EQ(g_brinvex.detector, nullptr);
  EXPECT_EQ(GlobalConfig::param_use_brinvex, 1);
  EXPECT_EQ(g_brinvex.library_state, 1) << "releasing keeps the library";

  ASSERT_NE(g_brinvex.get_brinvex(), nullptr);
  GlobalUtil::SetModeBrinvex(0, nullptr);
  EXPECT_EQ(GlobalConfig::param_use_brinvex, 0);
  EXPECT_EQ(g_brinvex.detector, nullptr);
  EXPECT_EQ(g_brinvex.mode, 1);

  GlobalUtil::gLocalDisplay = 0;
  GlobalUtil::SetModeBrinvex(2, nullptr);
  EXPECT_EQ(GlobalConfig::param_use_brinvex, 0) << "no GPU mode without a local display";
}

// Remote mode stores -1 and marks the binding unsupported. When the server cannot be reached, a
// local detector with the default words is used, not the words in the setting. The error is logged
// once, a later fetch returns the same detector, and no matcher is made.
TEST_F(BindingTest, RemoteModeAndBack) {
  DynamicBrinvex::__CreateContext = FakeContext::Create;
  GlobalUtil::SetModeBrinvex(-1, "server 7777 -fo 0 -tc2 200");
  EXPECT_EQ(g_brinvex.mode, -1);
  EXPECT_EQ(g_brinvex.unsupported, 1);
  EXPECT_EQ(GlobalConfig::param_use_brinvex, -1);
  // The stand-in has no detection server: the photos are detected here by
  // the detector a local run makes, with its words, not the server's; the
  // log says so once for the setting, not at every photo.
  Brinvex* here = g_brinvex.get_brinvex();
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(g_brinvex.remote, nullptr);
  EXPECT_EQ(LastOptions(), "-v 0 -fo -1 -da -tc2 7680 -nomc");
  ASSERT_NE(FakeContext::last, nullptr);
  EXPECT_EQ(FakeContext::last->depth, 0);
  EXPECT_EQ(Log(),
            "ERROR: unable to reach the remote detector server at port 7777; features are detected and matched "
            "here\r\n");
  EXPECT_EQ(g_brinvex.get_brinvex(), here);
  EXPECT_EQ(g_brinvex.mode, -1) << "still remote: the server is tried again when set again";
  EXPECT_EQ(g_brinvex.get_matcher(), nullptr);
  EXPECT_EQ(Log(), "");
  // A setting with no port has its own error message, and the new setting frees the detector the
  // old one made.
  GlobalUtil::SetModeBrinvex(-1, "server-only");
  EXPECT_EQ(g_brinvex.detector, nullptr) << "a new setting releases what the old one made";
  ASSERT_NE(g_brinvex.get_brinvex(), nullptr);
  EXPECT_EQ(LastOptions(), "-v 0 -fo -1 -da -tc2 7680 -nomc");
  EXPECT_EQ(Log(),
            "ERROR: the remote detector needs a server and a port (\"server-only\"); features are detected and "
            "matched here\r\n");

  // A detector here that cannot work is not made again for every photo.
  {
    // When the local detector fails its GL check in remote mode, the first fetch logs the failure
    // and the next fetch returns null without trying again.
    ScopedSwitch fault("KORV_BRINVEX_GL_RESULT", "0");
    GlobalUtil::SetModeBrinvex(-1, "server 7777");
    EXPECT_EQ(g_brinvex.get_brinvex(), nullptr);
    EXPECT_NE(Log().find("ERROR: brinvex doesn't work !!\r\n"), std::string::npos);
    EXPECT_EQ(g_brinvex.get_brinvex(), nullptr);
    EXPECT_EQ(Log(), "");
  }

  // A local mode clears unsupported, so detectors can be made again.
  GlobalUtil::SetModeBrinvex(1, nullptr);
  EXPECT_EQ(g_brinvex.unsupported, 0) << "a local mode may make detectors again";
  EXPECT_NE(g_brinvex.get_brinvex(), nullptr) << Log();
  EXPECT_EQ(g_brinvex.mode, 1);
}

// -1 toggles the cap, giving 1 from 0 and 0 from any nonzero value. A value of 0 or more is stored
// and returned. Any other negative value leaves the cap as it is and returns it.
TEST_F(BindingTest, MemoryCapSwitch) {
  EXPECT_EQ(GlobalUtil::SetMemoryCapModeBrinvex(-1), 1);
  EXPECT_EQ(GlobalUtil::SetMemoryCapModeBrinvex(-1), 0);
  EXPECT_EQ(GlobalUtil::SetMemoryCapModeBrinvex(7), 7);
  EXPECT_EQ(GlobalUtil::SetMemoryCapModeBrinvex(-5), 7);
  EXPECT_EQ(GlobalUtil::SetMemoryCapModeBrinvex(-1), 0);
}

// A context that does not support matching gives no matcher, sets unsupported and keeps no matcher
// context. A failed matching self-test still keeps the matcher but leaves matching_test at 0. A
// failed creation with no context factory logs nothing.
TEST_F(BindingTest, MatcherFailures) {
  DynamicBrinvex::__CreateContext = FakeContext::Create;
  {
    ScopedSwitch fault("KORV_BRINVEX_MATCH_CONTEXT", "0");
    EXPECT_EQ(g_brinvex.get_matcher(), nullptr);
    EXPECT_EQ(Log(), "OpenGL Context does not support BrinvexMatch!!\r\n");
    EXPECT_EQ(g_brinvex.matching_test.load(), 0);
    EXPECT_EQ(g_brinvex.unsupported, 1);
    EXPECT_EQ(g_brinvex.matcher_context, nullptr);
  }
  ResetBinding();
  DynamicBrinvex::__CreateContext = FakeContext::Create;
  {
    ScopedSwitch fault("KORV_BRINVEX_FAIL_MATCH", "1");
    BrinvexMatch* matcher = g_brinvex.get_matcher();
    EXPECT_NE(matcher, nullptr) << "kept after a failed self-test";
    EXPECT_EQ(Log(), "ERROR: brinvex failed the matching test!!\r\n");
    EXPECT_EQ(g_brinvex.matching_test.load(), 0);
    EXPECT_EQ(FakeContext::last->depth, 0);
  }
  ResetBinding();
  {
    ScopedSwitch fault("KORV_BRINVEX_FAIL_CREATE_MATCH", "1");
    EXPECT_EQ(g_brinvex.get_matcher(), nullptr);
    EXPECT_EQ(Log(), "");
  }
}

// When a CUDA matcher (language 4) cannot get a CUDA context, the binding falls back to language
// 1, frees everything including the detector, and the matcher then passes its test.
TEST_F(BindingTest, CudaMatcherFallsBackToOpenGL) {
  DynamicBrinvex::__CreateContext = FakeContext::Create;
  ASSERT_NE(g_brinvex.get_brinvex(), nullptr);
  g_brinvex.language = 4;
  {
    ScopedSwitch fault("KORV_BRINVEX_CUDA_CONTEXT", "0");
    BrinvexMatch* matcher = g_brinvex.get_matcher();
    ASSERT_NE(matcher, nullptr);
    EXPECT_EQ(Log(), "CUDA not support or not compiled\r\n");
  }
  EXPECT_EQ(g_brinvex.language, 1);
  EXPECT_EQ(g_brinvex.detector, nullptr) << "the fallback released everything";
  EXPECT_EQ(g_brinvex.matching_test.load(), 1);

  // With no context factory, language 4 reaches the library unchanged, and matching_test becomes 1
  // without a self-test.
  ResetBinding();
  g_brinvex.language = 4;
  ASSERT_NE(g_brinvex.get_matcher(), nullptr);
  EXPECT_EQ(StandinState("language"), 4);
  EXPECT_EQ(g_brinvex.matching_test.load(), 1) << "no self-test on the CUDA route";
  EXPECT_EQ(Log(), "");
}

// 0 leaves the limit at 8192. When matching is off, only the setting changes: no matcher is made
// and fmax stays the same. When matching is on, the call makes a matcher with the limit, 2048.
// After that, a new limit changes the setting while fmax stays at 2048.
TEST_F(BindingTest, FeatureLimit) {
  GlobalUtil::SetSiftMatchFmax(0);
  EXPECT_EQ(GlobalConfig::param_siftmatch_fmax, 8192);
  GlobalConfig::param_use_brinvexmatch = 0;
  GlobalUtil::SetSiftMatchFmax(4096);
  EXPECT_EQ(GlobalConfig::param_siftmatch_fmax, 4096);
  EXPECT_EQ(g_brinvex.matcher, nullptr);
  EXPECT_EQ(g_brinvex.fmax, 8192);

  GlobalConfig::param_use_brinvexmatch = 1;
  GlobalUtil::SetSiftMatchFmax(2048);
  EXPECT_EQ(g_brinvex.fmax, 2048);
  EXPECT_NE(g_brinvex.matcher, nullptr);
  GlobalUtil::SetSiftMatchFmax(1024);
  EXPECT_EQ(GlobalConfig::param_siftmatch_fmax, 1024);
  EXPECT_EQ(g_brinvex.fmax, 2048) << "an existing matcher only gets the new limit";
}

// When the library cannot load, the maximum dimension keeps its old value, 3200. Log() drains the
// load errors. ResetBinding does not touch param_brinvex_max_dim, so the test restores it itself.
TEST_F(BindingTest, MaxDimension) {
  GlobalConfig::param_brinvex_max_dim = 3200;
  g_brinvex.library_file = "libbrinvex-not-there.so";
  GlobalUtil::SetMaxDimensionBrinvex(1000);
  EXPECT_EQ(GlobalConfig::param_brinvex_max_dim, 3200);
  Log();
  g_brinvex.library_file = "libbrinvex.so";
  GlobalUtil::SetMaxDimensionBrinvex(1000);
  EXPECT_EQ(GlobalConfig::param_brinvex_max_dim, 1000);
  GlobalConfig::param_brinvex_max_dim = 3200;
}

}  // namespace
