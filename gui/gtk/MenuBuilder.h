#ifndef KORV_GUI_GTK_MENUBUILDER_H_
#define KORV_GUI_GTK_MENUBUILDER_H_

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/logic/CommandState.h"

// The menubar and toolbar of one main window, built from the command table:
// one action per command ("id%d"), the UI manager's "MainMenu", the toolbar
// of toggle tool buttons and the icons of the picture strip. Activating an
// action or clicking a button hands its id to the window's dispatcher; the
// refresh sets toggles and buttons from the program state with their
// handlers blocked, so that no command runs from it. GTK thread only; the
// widgets live as long as the box they are packed into.
class MenuBuilder {
 public:
  using Dispatch = std::function<void(unsigned id)>;
  // Label overrides (action name, label) from ui.ini; the first match wins.
  using Overrides = std::vector<std::pair<std::string, std::string>>;

  explicit MenuBuilder(Dispatch dispatch);
  ~MenuBuilder();
  MenuBuilder(const MenuBuilder&) = delete;
  MenuBuilder& operator=(const MenuBuilder&) = delete;

  // Icons, actions, menubar and toolbar, packed at the start of `box`.
  // Without a menubar (a description that did not parse) the toolbar is
  // still built.
  void CreateToolBar(GtkWidget* box, const Overrides& overrides);
  // Registers the icons of the strip under their commands' stock ids; only
  // while this window has no toolbar buttons yet.
  void LoadToolbarImage(const std::vector<int>& icon_map);
  // Destroys the research menus; their actions stay valid.
  void HideSecretFeatures();
  // Sets toggle actions and toolbar buttons to the state. A refresh started
  // while another one runs (in any window) is dropped.
  void UpdateCommandUI(const UiState& state);

  GtkActionGroup* action_group() const { return action_group_; }
  GtkUIManager* ui_manager() const { return ui_manager_; }
  GtkWidget* menubar() const { return menubar_; }
  GtkWidget* toolbar() const { return toolbar_; }
  const std::vector<GtkWidget*>& toolbar_buttons() const { return toolbar_buttons_; }
  // The toolbar button of an id, or null.
  GtkWidget* FindButton(unsigned id) const;

 private:
  static void HandleMenuEvent(GtkAction* action, gpointer id);
  static void HandleToolButtonEvent(GtkWidget* button, gpointer builder);

  Dispatch dispatch_;
  GtkActionGroup* action_group_ = nullptr;
  GtkUIManager* ui_manager_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkWidget* toolbar_ = nullptr;
  std::vector<GtkWidget*> toolbar_buttons_;
};

#endif  // KORV_GUI_GTK_MENUBUILDER_H_
