#ifndef KORV_GUI_WINDOW_WINDOWCOMMANDS_H_
#define KORV_GUI_WINDOW_WINDOWCOMMANDS_H_

#include <memory>

#include "gui/gtk/ConsoleEntry.h"
#include "gui/logic/Console.h"
#include "gui/logic/KeyboardHandler.h"
#include "gui/logic/SavedViews.h"
#include "gui/logic/SettingsCommands.h"

class RegisterWin;

// A main window's keys, console, saved views and settings commands: the
// plain controllers with the window's side of their ports. Owned by the
// window; GTK thread, except the saved-view playing on the paint thread.
struct WindowCommands {
  explicit WindowCommands(RegisterWin* window);
  ~WindowCommands();

  class KeyPort;
  class ConsolePort;
  class SettingsPort;
  class AnimationPort;

  RegisterWin* window;
  CommandHistory history;
  SavedViewList saved_views;
  std::unique_ptr<KeyPort> key_port;
  std::unique_ptr<ConsolePort> console_port;
  std::unique_ptr<SettingsPort> settings_port;
  std::unique_ptr<AnimationPort> animation_port;
  std::unique_ptr<KeyboardHandler> keys;
  std::unique_ptr<ConsoleInterpreter> console;
  std::unique_ptr<SettingsCommands> settings;
  std::unique_ptr<SavedViewAnimator> animator;
  std::unique_ptr<ConsoleEntry> entry;  // made with the window's widgets
};

#endif  // KORV_GUI_WINDOW_WINDOWCOMMANDS_H_
