// Runs the GL set-up of a program start in a fresh process and prints what
// happened, for tests whose server or environment differs from their own.
// Usage: gl_probe [frame] [detect FOLDER]
// "frame" draws one frame of a view, making its context current: never ask
// for it with an indirect context (Mesa's indirect client now and then
// spins in its first glXMakeCurrent).
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/FeaturePoints.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalUtil.h"
#include "foundation/Points.h"
#include "views/GlPaintWin.h"
#include "views/ViewHooks.h"
#include "views/tests/support/XvfbServer.h"

namespace {

void Report(const char* format, int value) {
  printf(format, value);
  fflush(stdout);
}

void DrawOneFrame() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    Report("view display %d\n", 0);
    return;
  }
  Window made = 0;
  {
    GlPaintWin view(18);
    view.glPrepareContext(display, 1, 0);
    Report("view visual %d\n", view.visual_info != nullptr);
    if (view.visual_info &&
        view.CreateChildWindow(DefaultRootWindow(view.display), 0, 0, 64, 48, ExposureMask | StructureNotifyMask))
      XMapWindow(view.display, view.window);
    Report("view rc %d\n", view.glCreateRC(true, true));
    view.glResizeWindow();
    view.glBeginPaint();
    glBegin(GL_QUADS);  // does nothing without a context
    glVertex2f(0, 0);
    glVertex2f(10, 0);
    glVertex2f(10, 10);
    glEnd();
    view.glShowFrame();
    view.glEndPaint();
    Report("view frame %d\n", 1);
    made = view.window;
    korv_test::PinGLDriver();
  }
  // The owner's child window goes before its connection.
  if (made) XDestroyWindow(display, made);
  XCloseDisplay(display);
}

void Detect(const char* folder) {
  GlobalUtil::gLocalDisplay = 1;
  GlobalConfig::param_use_brinvex = 1;
  Points<unsigned char> grey(160, 120);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) grey.data[y * 160 + x] = (((x / 20) + (y / 20)) % 2) ? 200 : 40;
  FeatureData features;
  const std::string photo = std::string(folder) + "/probe.jpg";
  const int ok = GlobalUtil::ExtractSIFT(grey, features, photo.c_str());
  Report("detect %d\n", ok);
  Report("features %d\n", features.count);
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  // Each step below opens and closes connections of its own; one held
  // across them keeps a server that resets when its last client leaves
  // from refusing the next step.
  Display* held = XOpenDisplay(nullptr);
  InstallViewHooks();
  GLContext::ProbeAtStartup();
  {
    GLContext context(1);
    Report("private window %d\n", context.window != 0);
    Report("private gl %d\n", context.gl_context != nullptr);
    Report("private direct %d\n",
           context.gl_context != nullptr && glXIsDirect(context.display, context.gl_context));
  }
  int next = 1;
  if (next < argc && std::strcmp(argv[next], "frame") == 0) {
    DrawOneFrame();
    ++next;
  }
  if (next + 1 < argc && std::strcmp(argv[next], "detect") == 0) Detect(argv[next + 1]);
  Report("done %d\n", 1);
  if (held) XCloseDisplay(held);
  return 0;
}
