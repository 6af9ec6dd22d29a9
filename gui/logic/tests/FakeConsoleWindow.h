/*
 * Implements ConsoleWindow for tests by appending one short word-based entry per call to calls. A
 * test can then compare the sequence of window calls a console command made against an expected
 * list. Numbers are formatted with std::to_string, so floats appear with six decimals:
 * SetPointSize(2) logs "psz 2.000000".
 */
#ifndef KORV_GUI_LOGIC_TESTS_FAKECONSOLEWINDOW_H_
#define KORV_GUI_LOGIC_TESTS_FAKECONSOLEWINDOW_H_

#include <string>
#include <vector>

#include "gui/logic/Console.h"

// Records the window calls as words, e.g. "capture 8", "status Top 15".
class FakeConsoleWindow : public ConsoleWindow {
 public:
  // The second argument is dropped, so only the status text is compared.
  void SetStatusbarMSG(const char* text, int) override { Log(std::string("status ") + text); }
  void Repaint() override { Log("repaint"); }
  void UpdateCommandUI() override { Log("ui"); }
  void SetPointSize(float size) override { Log("psz " + std::to_string(size)); }
  void ScaleCameraSize(float factor) override { Log("csz " + std::to_string(factor)); }
  void SetTextScale(float scale) override { Log("tsz " + std::to_string(scale)); }
  // Returns a reference to capture_zoom, so a command can read or change the zoom without any call
  // being logged. Tests inspect the field directly.
  int& CaptureZoom() override { return capture_zoom; }
  void SetCaptureLimit(int points) override { Log("capture " + std::to_string(points)); }
  void SetViewMode(int mode) override { Log("mode " + std::to_string(mode)); }
  void ShowView() override { Log("show"); }
  void SetViewDimension(int width, int height) override {
    Log("winsz " + std::to_string(width) + "x" + std::to_string(height));
  }
  void CreateInstance() override { Log("new window"); }
  void HandleCommandAnimate(const char* words) override { Log(std::string("am ") + words); }
  void HandleCommandFile(unsigned id) override { Log("file " + std::to_string(id)); }
  void HandleCommandMisc(unsigned id) override { Log("misc " + std::to_string(id)); }
  // Logs the id and always reports 1 as the started task's generation.
  uint64_t StartTask(unsigned id) override {
    Log("task " + std::to_string(id));
    return 1;
  }
  void PostCommand(unsigned id) override { Log("post " + std::to_string(id)); }
  void StartListenToCommand(int port, int log) override {
    Log("listen " + std::to_string(port) + " " + std::to_string(log));
  }
  void AnimateFocalLengths(int step) override { Log("ff " + std::to_string(step)); }
  void PrintCurrentCameraInfo() override { Log("ci"); }
  void LaunchFile(const char* text) override { Log(std::string("launch ") + text); }
  void Log(const std::string& call) { calls.push_back(call); }

  int capture_zoom = 1;
  std::vector<std::string> calls;
};

#endif  // KORV_GUI_LOGIC_TESTS_FAKECONSOLEWINDOW_H_
