/*
 * Tests a menu builder by placing its toolbar in a bare top-level window, then checking the
 * widgets, icons and actions it produces through the GTK UI manager, icon factory and action
 * group. Each test calls Build, which makes a builder whose dispatch callback records command ids
 * in dispatched_, creates the toolbar with optional overrides, calls HideSecretFeatures and shows
 * the window. The assertions then compare the recorded ids with toggle and visibility states, so
 * they tell a command that ran from a refresh that only set state. Every test is skipped when no
 * display can be opened.
 */
#include "gui/gtk/MenuBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A bare window on the test display holding one builder's menus and toolbar.
class MenuWindow : public testing::Test {
 protected:
  void SetUp() override {
    // The static makes gtk_init_check run once per process, and later tests reuse that first
    // result.
    static const bool display = gtk_init_check(nullptr, nullptr);
    if (!display) GTEST_SKIP() << "no display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    box_ = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
  }
  // The builder is released before the window is destroyed, while the widgets it put in box_ are
  // still alive; window_ stays nullptr when SetUp skipped, hence the guard.
  void TearDown() override {
    builder_.reset();
    if (window_) gtk_widget_destroy(window_);
  }
  void Build(const MenuBuilder::Overrides& overrides = {}) {
    // The callback appends each dispatched id in call order, so a test can check that an
    // activation ran exactly one command and that a refresh added none.
    builder_.reset(new MenuBuilder([this](unsigned id) { dispatched_.push_back(id); }));
    builder_->CreateToolBar(box_, overrides);
    builder_->HideSecretFeatures();
    gtk_widget_show_all(window_);
  }
  // Returns an empty string when the item has no child or its child is not a label.
  static std::string ItemLabel(GtkWidget* item) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : std::string();
  }
  std::vector<std::string> TopMenus() {
    std::vector<std::string> labels;
    // g_list_free releases only the list; the widgets stay owned by the menubar.
    GList* items = gtk_container_get_children(GTK_CONTAINER(builder_->menubar()));
    for (GList* it = items; it; it = it->next) labels.push_back(ItemLabel(GTK_WIDGET(it->data)));
    g_list_free(items);
    return labels;
  }
  GtkToggleAction* Toggle(unsigned id) {
    // Actions are named "id" plus the decimal id, e.g. 33070 gives "id33070".
    const std::string name = "id" + std::to_string(id);
    return GTK_TOGGLE_ACTION(gtk_action_group_get_action(builder_->action_group(), name.c_str()));
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  std::unique_ptr<MenuBuilder> builder_;
  std::vector<unsigned> dispatched_;
};

TEST_F(MenuWindow, ResearchMenusAreHiddenButTheirCommandsRun) {
  Build();
  EXPECT_EQ(TopMenus(), (std::vector<std::string>{"File", "SfM", "View", "Tools", "Help"}));
  // Destroyed items are out of their menus (the manager may still name them).
  GtkUIManager* ui = builder_->ui_manager();
  for (const char* path : {"/MainMenu/menu_tools/id33013", "/MainMenu/menu_tools/id123",
                           "/MainMenu/menu_sfm/menu_sfm_experimental", "/MainMenu/menu_sfm/sep18"}) {
    GtkWidget* widget = gtk_ui_manager_get_widget(ui, path);
    // A hidden item passes when the manager has no widget for the path or the widget has no
    // parent.
    EXPECT_TRUE(widget == nullptr || gtk_widget_get_parent(widget) == nullptr) << path;
  }
  EXPECT_NE(gtk_widget_get_parent(gtk_ui_manager_get_widget(ui, "/MainMenu/menu_tools/id32978")), nullptr);
  // The item of id33426 is hidden, yet activating its action still dispatches 33426 once.
  gtk_action_activate(gtk_action_group_get_action(builder_->action_group(), "id33426"));
  EXPECT_EQ(dispatched_, std::vector<unsigned>{33426});
  EXPECT_EQ(builder_->toolbar_buttons().size(), 28u);
}

// Icons are cut from the strip with (192, 192, 192) made transparent: the
// stop icon is a red square on a clear ground.
TEST_F(MenuWindow, IconsHaveAClearGround) {
  Build();
  GtkIconSet* set = gtk_icon_factory_lookup_default("id32978");
  ASSERT_NE(set, nullptr);
  GdkPixbuf* icon = gtk_icon_set_render_icon(set, gtk_widget_get_style(window_), GTK_TEXT_DIR_LTR,
                                             GTK_STATE_NORMAL, GTK_ICON_SIZE_MENU, window_, nullptr);
  ASSERT_NE(icon, nullptr);
  // With alpha there are 4 bytes per pixel, so byte 3 of a pixel is its alpha.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* pixels = gdk_pixbuf_get_pixels(icon);
  EXPECT_EQ(pixels[3], 0);  // top-left corner
  // The row stride may exceed w * 4, so the offset uses it: for a 16x16 icon with stride 64 the
  // centre is 8 * 64 + 8 * 4 = 544.
  const guchar* centre = pixels + (h / 2) * stride + (w / 2) * 4;
  // Opaque, strong red and little green: the red square of the stop icon.
  EXPECT_EQ(centre[3], 255);
  EXPECT_GT(centre[0], 150);
  EXPECT_LT(centre[1], 60);
  g_object_unref(icon);
  EXPECT_EQ(gtk_icon_factory_lookup_default("id33013"), nullptr);  // no icon slot
}

TEST_F(MenuWindow, RefreshSetsTogglesWithoutRunningCommands) {
  Build();
  GtkToggleAction* toggle = Toggle(33070);
  ASSERT_FALSE(gtk_toggle_action_get_active(toggle));
  gtk_action_activate(GTK_ACTION(toggle));
  EXPECT_EQ(dispatched_, std::vector<unsigned>{33070});
  EXPECT_TRUE(gtk_toggle_action_get_active(toggle));
  UiState state;
  // A refresh sets the toggle from show_3plus_points alone, whatever its current state.
  state.show_3plus_points = 0;  // the command turned it off
  builder_->UpdateCommandUI(state);
  EXPECT_FALSE(gtk_toggle_action_get_active(toggle));
  state.show_3plus_points = 1;
  builder_->UpdateCommandUI(state);
  EXPECT_TRUE(gtk_toggle_action_get_active(toggle));
  // Neither refresh dispatched anything; only the first activation is recorded.
  EXPECT_EQ(dispatched_, std::vector<unsigned>{33070});
}

TEST_F(MenuWindow, ToolbarButtonsFollowTheViewMode) {
  Build();
  GtkWidget* match = builder_->FindButton(33033);
  GtkWidget* dense = builder_->FindButton(33471);
  ASSERT_TRUE(match && dense);
  // A click presses the button and dispatches; the refresh releases it.
  gtk_button_clicked(GTK_BUTTON(gtk_bin_get_child(GTK_BIN(match))));
  EXPECT_EQ(dispatched_, std::vector<unsigned>{33033});
  EXPECT_TRUE(gtk_toggle_tool_button_get_active(GTK_TOGGLE_TOOL_BUTTON(match)));
  UiState state;
  // A default-built UiState releases the pressed match button and keeps the dense button hidden.
  builder_->UpdateCommandUI(state);
  EXPECT_FALSE(gtk_toggle_tool_button_get_active(GTK_TOGGLE_TOOL_BUTTON(match)));
  EXPECT_TRUE(gtk_widget_get_visible(match));
  EXPECT_FALSE(gtk_widget_get_visible(dense));
  // A state button is pressed by the refresh, again without a command.
  state.view_mode = 4;
  state.show_3plus_points = 1;
  builder_->UpdateCommandUI(state);
  EXPECT_TRUE(gtk_widget_get_visible(dense));
  // In view mode 4, button 132 is hidden.
  EXPECT_FALSE(gtk_widget_get_visible(builder_->FindButton(132)));
  EXPECT_TRUE(gtk_toggle_tool_button_get_active(GTK_TOGGLE_TOOL_BUTTON(builder_->FindButton(33070))));
  EXPECT_EQ(dispatched_, std::vector<unsigned>{33033});
}

TEST_F(MenuWindow, OverridesRenameItemsAndMenus) {
  // id33041 appears twice; the check on the item label shows that the first entry, "Build Model",
  // is the one applied.
  Build({{"id33041", "Build Model"}, {"menu_file", "Fichier"}, {"id33041", "Second Choice"}});
  EXPECT_EQ(TopMenus().front(), "Fichier");
  GtkWidget* item = gtk_ui_manager_get_widget(builder_->ui_manager(), "/MainMenu/menu_sfm/id33041");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(ItemLabel(item), "Build Model");
}

}  // namespace
