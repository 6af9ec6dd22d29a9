// The window modes on X servers where no OpenGL context can be made: the
// program says so and ends with status 1, whatever the mode was to load.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/window/tests/support/ProgramWindow.h"

namespace {

using korv_test::ProgramRun;
using korv_test::XvfbServer;

class WindowWithoutGLTest : public korv_test::ProgramWindowTest {
 protected:
  static void SetUpTestSuite() {
    ProgramWindowTest::SetUpTestSuite();
    no_glx_ = new XvfbServer({"-extension", "GLX"});
  }
  static void TearDownTestSuite() {
    delete no_glx_;
    no_glx_ = nullptr;
    ProgramWindowTest::TearDownTestSuite();
  }

  static inline XvfbServer* no_glx_ = nullptr;
};

TEST_F(WindowWithoutGLTest, EveryWindowModeEndsWithAnErrorLine) {
  ASSERT_TRUE(no_glx_->ok());
  // A model whose photos exist: loading it would make their thumbnails.
  ASSERT_EQ(MakePhotos(2, 20), "");
  korv_test::WriteFile(folder_ + "/m.nvm",
                       "NVM_V3\n\n2\n"
                       "photos/synth_0000.jpg 500 1 0 0 0 0 0 0 0 0\n"
                       "photos/synth_0001.jpg 500 1 0 0 0 1 0 0 0 0\n\n1\n"
                       "0 0 5 255 0 0 2 0 0 10 20 1 0 -90 20\n\n0\n");
  const std::string port = std::to_string(LoopbackClient::FreePort());
  struct Case {
    const char* name;
    XvfbServer* server;
    std::vector<std::string> env;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no GLX, no argument", no_glx_, {"LIBGL_ALWAYS_INDIRECT="}, {}},
      {"no GLX, a model", no_glx_, {"LIBGL_ALWAYS_INDIRECT="}, {"m.nvm"}},
      {"no GLX, listening", no_glx_, {"LIBGL_ALWAYS_INDIRECT="}, {"listen+log", port}},
      // GLX, but the server refuses the indirect rendering asked for.
      {"indirect refused, a model", server_, {"LIBGL_ALWAYS_INDIRECT=1"}, {"m.nvm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.server->Environment();
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> args = {KORV_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run(args, env, folder_);
    EXPECT_EQ(run.Wait(), 1);
    const std::string output = run.Output();
    EXPECT_NE(output.find("ERROR: No OpenGL (GLX) context can be made on the X display " + c.server->name() +
                          "; the window modes need one\r\n"),
              std::string::npos)
        << output;
    // A sanitizer's report ends the program with status 1 too.
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  }
}

}  // namespace
