/*
 * Builds one window's actions, menubar and toolbar from CommandTable, registers toolbar icons cut
 * out of an XPM strip, and turns activations into calls of the dispatcher. An action reaches
 * HandleMenuEvent, which finds its builder through the "win" data on the action group; a toolbar
 * click reaches HandleToolButtonEvent with the builder as user data; both pass on the command id
 * carried as a pointer-sized integer. UpdateCommandUI pushes program state back into toggles and
 * buttons with those handlers blocked. HideSecretFeatures, FindButton and UpdateCommandUI have
 * nothing to work on before CreateToolBar.
 */
#include "gui/gtk/MenuBuilder.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/GlobalTasks.h"
#include "gui/logic/CommandTable.h"

namespace {

// One flag for all windows: a toggle handler that would refresh again
// while a refresh runs is dropped.
bool refresh_running = false;

// Command ids travel as pointer-sized integers (action user data and the buttons' "id" data);
// GPOINTER_TO_INT gives them back, and entries without an id carry 0.
gpointer IdData(int id) { return GINT_TO_POINTER(id); }

}  // namespace

MenuBuilder::MenuBuilder(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

MenuBuilder::~MenuBuilder() {
  // The widgets belong to the box; the group and the manager are ours.
  if (ui_manager_) g_object_unref(ui_manager_);
  if (action_group_) g_object_unref(action_group_);
}

void MenuBuilder::HandleMenuEvent(GtkAction* action, gpointer id) {
  GtkActionGroup* group = nullptr;
  // The "action-group" property hands back a new reference, released below once the builder
  // pointer is read. Without "win" data, which is only set when the description parsed, nothing is
  // dispatched.
  g_object_get(action, "action-group", &group, NULL);
  if (group == nullptr) return;
  MenuBuilder* builder = static_cast<MenuBuilder*>(g_object_get_data(G_OBJECT(group), "win"));
  g_object_unref(group);
  if (builder && builder->dispatch_) builder->dispatch_(unsigned(GPOINTER_TO_INT(id)));
}

void MenuBuilder::HandleToolButtonEvent(GtkWidget* button, gpointer data) {
  MenuBuilder* builder = static_cast<MenuBuilder*>(data);
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "id"));
  if (builder->dispatch_) builder->dispatch_(unsigned(id));
}

void MenuBuilder::LoadToolbarImage(const std::vector<int>& icon_map) {
  if (!toolbar_buttons_.empty()) return;
  const char* const* strip = CommandTable::IconStrip();
  int width = 0, height = 0, colours = 0, chars = 0;
  // strip[0] is the XPM header (width, height, colours, characters per pixel); cutting columns by
  // byte offset needs one character per pixel, so any other strip registers no icon at all.
  if (sscanf(strip[0], "%d %d %d %d", &width, &height, &colours, &chars) != 4 || chars != 1) return;
  // Integer division drops a partial slot: a 70-pixel strip of 16-pixel icons gives 4 slots and
  // leaves 6 columns unused.
  const int slots = width / CommandTable::kIconWidth;
  char header[64];
  snprintf(header, sizeof(header), "%d %d %d %d", int(CommandTable::kIconWidth), height, colours, 1);
  GtkIconFactory* factory = gtk_icon_factory_new();
  for (int k = 0; k < slots; ++k) {
    // icon_map gives each slot's command id; slots past its end or mapped to 0 get no icon.
    const int id = k < int(icon_map.size()) ? icon_map[k] : 0;
    if (id == 0) continue;
    // A 16-pixel-wide picture cut from the strip's rows.
    std::vector<std::string> rows;
    // Pixel row y is strip[1 + colours + y], after the header and colour lines; slot k starts at
    // byte kIconWidth * k, so with 16-pixel icons slot 2 takes bytes 32 to 47.
    for (int y = 0; y < height; ++y) rows.emplace_back(strip[1 + colours + y] + CommandTable::kIconWidth * k,
                                                       CommandTable::kIconWidth);
    // xpm holds pointers into rows and strip, so rows must stay unchanged until the pixbuf is
    // made.
    std::vector<const char*> xpm = {header};
    for (int c = 0; c < colours; ++c) xpm.push_back(strip[1 + c]);
    for (const std::string& row : rows) xpm.push_back(row.c_str());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(xpm.data()));
    if (pixbuf == nullptr) continue;
    // Pixels of exactly (192, 192, 192) become fully transparent in the returned copy; the opaque
    // original is released.
    GdkPixbuf* clear = gdk_pixbuf_add_alpha(pixbuf, TRUE, 192, 192, 192);
    g_object_unref(pixbuf);
    GtkIconSet* set = gtk_icon_set_new_from_pixbuf(clear);
    g_object_unref(clear);
    // The name is ActionName(id), the stock id CreateToolBar gives the action and the tool button,
    // which is how both find this picture.
    gtk_icon_factory_add(factory, CommandTable::ActionName(id).c_str(), set);
    gtk_icon_set_unref(set);
  }
  // The default factory list keeps its own reference, so ours can go.
  gtk_icon_factory_add_default(factory);
  g_object_unref(factory);
}

void MenuBuilder::CreateToolBar(GtkWidget* box, const Overrides& overrides) {
  LoadToolbarImage(CommandTable::IconMap());

  action_group_ = gtk_action_group_new("MenuActions");
  std::vector<int> added;
  for (const CommandEntry& entry : CommandTable::Entries()) {
    // Only the first entry for a given id becomes an action and later ones are skipped; entries
    // with an id of 0 or less are always added, with no stock icon and no callback.
    if (entry.id > 0) {
      bool repeated = false;
      for (int id : added) repeated = repeated || id == entry.id;
      if (repeated) continue;
      added.push_back(entry.id);
    }
    const char* label = entry.label;
    for (const auto& pair : overrides) {
      if (pair.first == entry.name) {
        label = pair.second.c_str();
        break;
      }
    }
    // stock must outlive the add call below, since stock_id points into it.
    const std::string stock = entry.id > 0 ? CommandTable::ActionName(entry.id) : std::string();
    const char* stock_id = entry.id > 0 ? stock.c_str() : nullptr;
    GCallback callback = entry.id > 0 ? G_CALLBACK(HandleMenuEvent) : nullptr;
    if (CommandTable::IsToggle(entry.id)) {
      GtkToggleActionEntry toggle = {entry.name, stock_id, label, nullptr, nullptr, callback, FALSE};
      // Toggles start inactive; IdData(entry.id) becomes the id argument of HandleMenuEvent.
      gtk_action_group_add_toggle_actions(action_group_, &toggle, 1, IdData(entry.id));
    } else {
      GtkActionEntry plain = {entry.name, stock_id, label, nullptr, nullptr, callback};
      gtk_action_group_add_actions(action_group_, &plain, 1, IdData(entry.id));
    }
  }

  ui_manager_ = gtk_ui_manager_new();
  gtk_ui_manager_insert_action_group(ui_manager_, action_group_, 0);
  GError* error = nullptr;
  const std::string ui = CommandTable::UiDescription();
  if (gtk_ui_manager_add_ui_from_string(ui_manager_, ui.c_str(), -1, &error)) {
    g_object_set_data(G_OBJECT(action_group_), "win", this);
    menubar_ = gtk_ui_manager_get_widget(ui_manager_, "/MainMenu");
    if (menubar_) gtk_box_pack_start(GTK_BOX(box), menubar_, FALSE, TRUE, 0);
  } else {
    // A failed parse still leaves the actions and the toolbar below; "?" stands in when GTK gave
    // no error.
    GlobalTasks::GlobalPrintFormated("ERROR: The menus could not be built: %s\r\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }

  toolbar_ = gtk_toolbar_new();
  gtk_toolbar_set_style(GTK_TOOLBAR(toolbar_), GTK_TOOLBAR_ICONS);
  gtk_container_set_border_width(GTK_CONTAINER(toolbar_), 0);
  for (const ToolbarSlot& slot : CommandTable::kToolbar) {
    if (slot.separator) {
      GtkToolItem* separator = gtk_separator_tool_item_new();
      gtk_tool_item_set_expand(separator, FALSE);
      gtk_toolbar_insert(GTK_TOOLBAR(toolbar_), separator, -1);
      gtk_container_set_focus_child(GTK_CONTAINER(toolbar_), GTK_WIDGET(separator));
      continue;
    }
    GtkToolItem* button = gtk_toggle_tool_button_new_from_stock(CommandTable::ActionName(slot.id).c_str());
    if (const char* tip = CommandTable::GetCommandTooltip(slot.id)) gtk_tool_item_set_tooltip_text(button, tip);
    g_object_set_data(G_OBJECT(button), "id", IdData(slot.id));
    gtk_container_set_border_width(GTK_CONTAINER(button), 0);
    g_signal_connect(button, "clicked", G_CALLBACK(HandleToolButtonEvent), this);
    gtk_toolbar_insert(GTK_TOOLBAR(toolbar_), button, -1);
    // Separators are left out, so toolbar_buttons_ holds only toggle buttons, which
    // UpdateCommandUI relies on when it casts them.
    toolbar_buttons_.push_back(GTK_WIDGET(button));
  }
  gtk_box_pack_start(GTK_BOX(box), toolbar_, FALSE, TRUE, 0);
}

void MenuBuilder::HideSecretFeatures() {
  static const char* const kPaths[] = {
      "/MainMenu/menu_sfm/menu_sfm_experimental", "/MainMenu/menu_sfm/sep18", "/MainMenu/menu_swp",
      "/MainMenu/menu_rep", "/MainMenu/menu_vip", "/MainMenu/menu_tools/id123",
      "/MainMenu/menu_tools/id33013"};
  // Without a UI manager there are no menus; paths that name no widget are skipped.
  if (ui_manager_ == nullptr) return;
  for (const char* path : kPaths) {
    if (GtkWidget* widget = gtk_ui_manager_get_widget(ui_manager_, path)) gtk_widget_destroy(widget);
  }
}

GtkWidget* MenuBuilder::FindButton(unsigned id) const {
  for (GtkWidget* button : toolbar_buttons_) {
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "id")) == int(id)) return button;
  }
  return nullptr;
}

void MenuBuilder::UpdateCommandUI(const UiState& state) {
  const std::vector<ToggleState> toggles = DesiredToggles(state);
  // refresh_running is shared by every builder: a refresh started from inside a running one
  // returns at once, and so does any refresh before CreateToolBar made the group.
  if (refresh_running || action_group_ == nullptr) return;
  refresh_running = true;
  for (const ToggleState& toggle : toggles) {
    GtkAction* action = gtk_action_group_get_action(action_group_, CommandTable::ActionName(toggle.id).c_str());
    if (action == nullptr || !GTK_IS_TOGGLE_ACTION(action)) continue;
    GtkToggleAction* toggle_action = GTK_TOGGLE_ACTION(action);
    // Only toggles whose state differs are set, so unchanged actions emit nothing.
    if (bool(gtk_toggle_action_get_active(toggle_action)) == toggle.active) continue;
    const GSignalMatchType match = GSignalMatchType(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA);
    // Blocks exactly the handler added with IdData(toggle.id) as user data, so setting the state
    // does not dispatch the command; it is unblocked right after.
    g_signal_handlers_block_matched(action, match, 0, 0, nullptr, (gpointer)HandleMenuEvent, IdData(toggle.id));
    gtk_toggle_action_set_active(toggle_action, toggle.active);
    g_signal_handlers_unblock_matched(action, match, 0, 0, nullptr, (gpointer)HandleMenuEvent, IdData(toggle.id));
  }
  for (GtkWidget* widget : toolbar_buttons_) {
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "id"));
    // A visibility other than kShown or kHidden leaves the button as it is.
    const ButtonState wanted = ToolbarState(id, state);
    if (wanted.visibility == ButtonVisibility::kShown) gtk_widget_show(widget);
    if (wanted.visibility == ButtonVisibility::kHidden) gtk_widget_hide(widget);
    GtkToggleToolButton* button = GTK_TOGGLE_TOOL_BUTTON(widget);
    if (bool(gtk_toggle_tool_button_get_active(button)) == wanted.pressed) continue;
    const GSignalMatchType match = GSignalMatchType(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA);
    // The same blocking for the button's "clicked" handler, matched by function and this, so the
    // new pressed state is not taken as a click.
    g_signal_handlers_block_matched(widget, match, 0, 0, nullptr, (gpointer)HandleToolButtonEvent, this);
    gtk_toggle_tool_button_set_active(button, wanted.pressed);
    g_signal_handlers_unblock_matched(widget, match, 0, 0, nullptr, (gpointer)HandleToolButtonEvent, this);
  }
  refresh_running = false;
}
