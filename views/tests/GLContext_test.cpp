// GL contexts on Xvfb: the lock and make-current rules, and the set-up's
// fall-backs on servers without GLX or with indirect rendering only.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "views/GLContext.h"
#include "views/tests/support/XvfbServer.h"

namespace {

class GlContextTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(korv_test::SharedDisplay().empty()) << "no X server"; }
};

int TryLockElsewhere(GLContext& context) {
  int locked = 0;
  std::thread([&] {
    locked = context.mutex.try_lock();
    if (locked) context.mutex.unlock();
  }).join();
  return locked;
}

TEST_F(GlContextTest, PrivateContextIsDirectOnXvfb) {
  GLContext context(1);
  korv_test::PinGLDriver();
  EXPECT_NE(context.window, 0u);
  EXPECT_EQ(context.private_window, 1);
  ASSERT_NE(context.gl_context, nullptr);
  EXPECT_TRUE(glXIsDirect(context.display, context.gl_context));
}

TEST_F(GlContextTest, HelperOnAContextCurrentHereTakesNoLock) {
  GLContext context(1);
  ASSERT_NE(context.gl_context, nullptr);
  // Current on this thread without the lock, as inside a frame's painters.
  ASSERT_TRUE(glXMakeCurrent(context.display, context.window, context.gl_context));
  {
    GLContext::Helper helper(&context);
    EXPECT_EQ(TryLockElsewhere(context), 1) << "the helper must not lock a context this thread owns";
  }
  EXPECT_EQ(glXGetCurrentContext(), context.gl_context) << "and must not release it either";
  glXMakeCurrent(context.display, None, nullptr);

  {
    GLContext::Helper outer(&context);
    EXPECT_EQ(glXGetCurrentContext(), context.gl_context);
    EXPECT_EQ(TryLockElsewhere(context), 0);
    { GLContext::Helper inner(&context); }
    EXPECT_EQ(glXGetCurrentContext(), context.gl_context) << "the inner helper held nothing";
  }
  EXPECT_EQ(glXGetCurrentContext(), nullptr);
  EXPECT_EQ(TryLockElsewhere(context), 1);
}

TEST_F(GlContextTest, WithoutAGLHandleTheHelperStillLocks) {
  GLContext context(0);
  EXPECT_EQ(context.window, 0u);
  EXPECT_EQ(context.glCreateRC(true, true), 0);
  {
    GLContext::Helper helper(&context);
    EXPECT_EQ(TryLockElsewhere(context), 0);
  }
  EXPECT_EQ(TryLockElsewhere(context), 1);
  { GLContext::Helper nothing(nullptr); }
}

TEST_F(GlContextTest, DeactiveReleasesSoAnotherThreadCanMakeItCurrent) {
  GLContext context(1);
  ASSERT_NE(context.gl_context, nullptr);
  GLXContext seen_elsewhere = nullptr;
  std::optional<GLContext::Helper> helper;
  helper.emplace(&context);
  std::thread other([&] {
    GLContext::Helper mine(&context);  // waits for the first helper
    seen_elsewhere = glXGetCurrentContext();
  });
  helper.reset();  // releases the context, then unlocks
  other.join();
  EXPECT_EQ(seen_elsewhere, context.gl_context);
  EXPECT_EQ(glXGetCurrentContext(), nullptr);
}

// The probe program's report on a server of its own; `words` are its
// arguments. Mesa 22.3's indirect GLX client reads the texture-unit count
// back from the server in a context's first glXMakeCurrent; now and then
// the count is garbage and its vertex-array set-up runs over memory,
// spinning and then crashing. So no probe makes an indirect context
// current, and each runs under a deadline that names that fault.
std::string Probe(const std::vector<std::string>& server_words, const std::vector<std::string>& env, int* status,
                  const std::vector<std::string>& words) {
  korv_test::XvfbServer server(server_words);
  EXPECT_TRUE(server.ok());
  std::vector<std::string> environment = server.Environment();
  // Mesa's own faults under the sanitizers, whoever started this test.
  const char* asan = getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":suppressions=" KORV_SOURCE_DIR "scripts/asan-suppressions.txt");
  environment.push_back("LSAN_OPTIONS=suppressions=" KORV_SOURCE_DIR "scripts/lsan-suppressions.txt");
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<std::string> argv = {KORV_GL_PROBE};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string output;
  *status = korv_test::RunProgram(argv, environment, &output);
  if (*status == korv_test::kRunTimedOut) {
    ADD_FAILURE() << "the probe spun: Mesa's indirect GLX client read a garbage texture-unit count in a first "
                     "glXMakeCurrent (a Mesa fault; a test must not make an indirect context current)";
  }
  return output;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(GlContextFallback, WithoutGLXNothingIsDrawnAndNothingCrashes) {
  int status = -1;
  const std::string out = Probe({"-extension", "GLX"}, {"LIBGL_ALWAYS_INDIRECT="}, &status, {"frame"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Has(out, "setenv LIBGL_ALWAYS_INDIRECT=yes\r\n")) << out;
  EXPECT_TRUE(Has(out, "ERROR: glXChooseVisual returns NULL\r\n")) << out;
  EXPECT_TRUE(Has(out, "private window 0\n")) << out;
  EXPECT_TRUE(Has(out, "view visual 0\nview rc 0\nview frame 1\n")) << out;
  EXPECT_TRUE(Has(out, "done 1\n")) << out;
}

TEST(GlContextFallback, IndirectContextIsRefusedAndTheDetectorRunsWithoutOne) {
  const std::string folder = std::filesystem::temp_directory_path() / ("korv_probe_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  int status = -1;
  // No view frame: its context would be indirect here, and made current.
  const std::string out = Probe({"+iglx"}, {"LIBGL_ALWAYS_INDIRECT=1"}, &status, {"detect", folder});
  std::filesystem::remove_all(folder);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Has(out, "Indirect OpenGL Context; Brinvex must enable CUDA.\r\n")) << out;
  EXPECT_TRUE(Has(out, "private window 1\nprivate gl 0\n")) << out;
  EXPECT_TRUE(Has(out, "Switch Brinvex to CUDA")) << out;
  EXPECT_TRUE(Has(out, "detect 1\n")) << out;
  EXPECT_FALSE(Has(out, "features 0\n")) << out;
}

TEST(GlContextFallback, ARefusedIndirectContextIsLoggedNotFatal) {
  int status = -1;
  const std::string out = Probe({}, {"LIBGL_ALWAYS_INDIRECT=1"}, &status, {"frame"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Has(out, "ERROR: X error BadValue")) << out;
  EXPECT_TRUE(Has(out, "private gl 0\n")) << out;
  EXPECT_TRUE(Has(out, "done 1\n")) << out;
}

}  // namespace
