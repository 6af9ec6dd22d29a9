// The dialogs driven as a user would, with xdotool on a private server.
#include "gui/gtk/FileDialogs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "views/tests/support/XvfbServer.h"

// After gtest: Xlib's macros clash with its names.
#include <gdk/gdkx.h>

namespace {

const char kXdotool[] = "/usr/bin/xdotool";

korv_test::XvfbServer* server = nullptr;

bool Xdo(std::vector<std::string> words) {
  words.insert(words.begin(), kXdotool);
  std::string output;
  return korv_test::RunProgram(words, server->Environment(), &output) == 0;
}

// The dialog that is up, or null.
GtkWidget* OpenDialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (GTK_IS_DIALOG(window) && gtk_widget_get_mapped(window)) found = window;
  }
  g_list_free(windows);
  return found;
}

// The first mapped widget under `root` (internal children included) that
// `match` accepts.
GtkWidget* Find(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (!root || !gtk_widget_get_mapped(root)) return nullptr;
  if (match(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  std::vector<GtkWidget*> children;
  gtk_container_forall(GTK_CONTAINER(root), [](GtkWidget* child, gpointer list) {
    static_cast<std::vector<GtkWidget*>*>(list)->push_back(child);
  }, &children);
  for (GtkWidget* child : children) {
    if (GtkWidget* hit = Find(child, match)) return hit;
  }
  return nullptr;
}

GtkWidget* FindButton(GtkWidget* dialog, const char* stock) {
  return Find(dialog, [stock](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
           std::string(gtk_button_get_label(GTK_BUTTON(w))) == stock;
  });
}

// A click at a point of a GDK window.
bool ClickAt(GdkWindow* window, int x, int y, const char* modifier = nullptr) {
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  std::vector<std::string> words = {"mousemove", "--sync", std::to_string(origin_x + x), std::to_string(origin_y + y)};
  if (modifier) words.insert(words.end(), {"keydown", modifier});
  words.insert(words.end(), {"click", "1"});
  if (modifier) words.insert(words.end(), {"keyup", modifier});
  return Xdo(words);
}

bool Click(GtkWidget* widget) {
  if (!widget) return false;
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  if (gtk_widget_get_has_window(widget)) box.x = box.y = 0;
  return ClickAt(gtk_widget_get_window(widget), box.x + box.width / 2, box.y + box.height / 2);
}

bool Type(GtkWidget* dialog, const std::string& text) {
  const std::string window = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(dialog)));
  return Xdo({"windowfocus", window, "type", "--delay", "20", text});
}

GtkWidget* FindEntry(GtkWidget* dialog) {
  return Find(dialog, [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
}

// Runs the steps one after the other from the main loop of the dialog under
// test; a step that returns false is tried again on the next tick (the
// dialog is still settling). After korv_test::kWaitSeconds any open dialog
// is cancelled, so that a run that went wrong fails instead of hanging.
class Driver {
 public:
  explicit Driver(std::vector<std::function<bool(GtkWidget* dialog)>> steps)
      : steps_(std::move(steps)),
        end_(std::chrono::steady_clock::now() + std::chrono::seconds(korv_test::kWaitSeconds)) {
    source_ = g_timeout_add(50, &Driver::Tick, this);
  }
  ~Driver() {
    if (source_) g_source_remove(source_);
  }
  bool finished() const { return next_ == steps_.size(); }

 private:
  static gboolean Tick(gpointer self_pointer) {
    Driver* self = static_cast<Driver*>(self_pointer);
    GtkWidget* dialog = OpenDialog();
    if (std::chrono::steady_clock::now() > self->end_) {
      if (dialog) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      self->source_ = 0;
      return FALSE;
    }
    if (dialog && self->next_ < self->steps_.size() && self->steps_[self->next_](dialog)) ++self->next_;
    return TRUE;
  }

  std::vector<std::function<bool(GtkWidget*)>> steps_;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point end_;
  guint source_ = 0;
};

class FileDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kXdotool, X_OK) != 0) return;
    server = new korv_test::XvfbServer();
    if (!server->ok()) return;
    server->Export();
    ready_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no xdotool or no private X server";
    char pattern[] = "/tmp/korv_dialogs_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder_ = pattern;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
      FILE* file = fopen((folder_ + "/" + name).c_str(), "w");
      ASSERT_TRUE(file);
      fclose(file);
    }
  }
  void TearDown() override {
    if (!folder_.empty()) {
      for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "dense.nvm"}) unlink((folder_ + "/" + name).c_str());
      rmdir(folder_.c_str());
    }
  }

  static bool ready_;
  std::string folder_;
};
bool FileDialogsTest::ready_ = false;

// The file list of an open chooser once it shows `rows` files.
GtkTreeView* FileListWithRows(GtkWidget* dialog, int rows) {
  GtkWidget* view = Find(dialog, [rows](GtkWidget* w) {
    if (!GTK_IS_TREE_VIEW(w)) return false;
    GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(w));
    const guint count = g_list_length(columns);
    g_list_free(columns);
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
    return count >= 2 && model && gtk_tree_model_iter_n_children(model, nullptr) == rows;
  });
  return view ? GTK_TREE_VIEW(view) : nullptr;
}

// False while the view has not yet measured its rows (it does so when idle):
// their areas are then empty, and a click meant for row 2 lands on row 0.
bool ClickRow(GtkTreeView* view, int row, const char* modifier) {
  GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
  GdkRectangle cell;
  gtk_tree_view_get_cell_area(view, path, nullptr, &cell);
  gtk_tree_path_free(path);
  if (cell.height <= 0) return false;
  return ClickAt(gtk_tree_view_get_bin_window(view), cell.x + 20, cell.y + cell.height / 2, modifier);
}

// Exactly the rows from `first` to `last` of the list are selected.
bool RowsSelected(GtkTreeView* view, int first, int last) {
  GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
  const int rows = gtk_tree_model_iter_n_children(gtk_tree_view_get_model(view), nullptr);
  for (int row = 0; row < rows; ++row) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    const bool selected = gtk_tree_selection_path_is_selected(selection, path);
    gtk_tree_path_free(path);
    if (selected != (row >= first && row <= last)) return false;
  }
  return true;
}

TEST_F(FileDialogsTest, OneChosenFileLandsInFileNameThreeInFileList) {
  XFileOpen file_open;
  file_open.SetFileName("/kept");
  auto open_folder = [&](GtkWidget* dialog) {
    return gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder_.c_str()) != FALSE;
  };
  // Done once rows `first` to `last` show selected. A click sent while the
  // chooser still lays out or sorts its rows can land on another, so it is
  // sent again, half a second later so as not to make a double click. The
  // chooser may also reload its rows and lose the anchor of a shift click,
  // which then extends from another row: the shift click on `last` is sent
  // only while `first` alone is selected, and a click on `first` otherwise.
  auto select_rows = [](int first, int last) {
    auto sent = std::make_shared<std::chrono::steady_clock::time_point>();
    return [first, last, sent](GtkWidget* dialog) {
      GtkTreeView* list = FileListWithRows(dialog, 3);
      if (!list) return false;
      if (RowsSelected(list, first, last)) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now - *sent <= std::chrono::milliseconds(500)) return false;
      const bool extend = first < last && RowsSelected(list, first, first);
      if (ClickRow(list, extend ? last : first, extend ? "shift" : nullptr)) *sent = now;
      return false;
    };
  };
  auto accept = [](GtkWidget* dialog) { return Click(FindButton(dialog, GTK_STOCK_OPEN)); };
  {
    Driver driver({open_folder, select_rows(1, 1), accept});
    EXPECT_EQ(FileDialogs::GetOpenFilePreview(nullptr, file_open, "Pick one", XFileOpen::filter_image, 1, 1), 1);
    EXPECT_TRUE(driver.finished());
  }
  const std::string one = folder_ + "/b.jpg";
  EXPECT_EQ(std::string(file_open.file_name), one);
  EXPECT_TRUE(file_open.file_list.empty());

  Driver driver({open_folder, select_rows(0, 2), accept});
  EXPECT_EQ(FileDialogs::GetOpenFilePreview(nullptr, file_open, "Pick three", XFileOpen::filter_image_list, 1, 1), 1);
  EXPECT_TRUE(driver.finished());
  EXPECT_EQ(file_open.file_list,
            (std::vector<std::string>{folder_ + "/a.jpg", folder_ + "/b.jpg", folder_ + "/c.jpg"}));
  EXPECT_EQ(std::string(file_open.file_name), one);
}

TEST_F(FileDialogsTest, SaveReportsTheChosenFilter) {
  XFileOpen file_open;
  const std::string path = folder_ + "/dense.nvm";
  auto filter_combo = [](GtkWidget* dialog) {
    return Find(dialog, [](GtkWidget* w) {
      if (!GTK_IS_COMBO_BOX_TEXT(w)) return false;
      gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
      const bool hit = text && std::string(text).find("NVM -> ") == 0;
      g_free(text);
      return hit;
    });
  };
  Driver driver({
      [&](GtkWidget* dialog) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder_.c_str());
        return Click(FindEntry(dialog)) && Type(dialog, "dense.nvm");
      },
      [&](GtkWidget* dialog) {
        // The filters show with the folder browser.
        if (filter_combo(dialog)) return true;
        Click(Find(dialog, [](GtkWidget* w) { return GTK_IS_EXPANDER(w); }));
        return false;
      },
      [&](GtkWidget* dialog) { return Click(filter_combo(dialog)) && Xdo({"key", "Down", "Return"}); },
      [&](GtkWidget* dialog) {
        GtkFileFilter* active = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
        if (!active || std::string(gtk_file_filter_get_name(active)).find("CMP-MVS") == std::string::npos) return false;
        return Click(FindButton(dialog, GTK_STOCK_SAVE));
      },
  });
  EXPECT_EQ(FileDialogs::GetSaveFile(nullptr, file_open, "Select work space for MVS", XFileOpen::filter_dense_workspace), 2);
  EXPECT_TRUE(driver.finished());
  EXPECT_EQ(std::string(file_open.file_name), path);
}

TEST_F(FileDialogsTest, TextInputOffersTheSuggestionsAndReturnsTheTypedText) {
  std::vector<std::string> offered;
  std::string initial;
  Driver driver({
      [&](GtkWidget* dialog) {
        GtkWidget* combo = Find(dialog, [](GtkWidget* w) { return GTK_IS_COMBO_BOX_TEXT(w); });
        if (!combo) return false;
        GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
        GtkTreeIter row;
        for (bool more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row)) {
          gchar* text = nullptr;
          gtk_tree_model_get(model, &row, 0, &text, -1);
          offered.push_back(text);
          g_free(text);
        }
        GtkWidget* entry = gtk_bin_get_child(GTK_BIN(combo));
        initial = gtk_entry_get_text(GTK_ENTRY(entry));
        return Click(entry) && Xdo({"key", "ctrl+a"}) && Type(dialog, "9999 1");
      },
      [&](GtkWidget* dialog) { return Click(FindButton(dialog, GTK_STOCK_OK)); },
  });
  std::string answer;
  EXPECT_EQ(FileDialogs::GetTextInput(nullptr, "Enter socket port", "A\nB\n\nA\nB", &answer), 1);
  EXPECT_EQ(offered, (std::vector<std::string>{"A", "B", "B"}));
  EXPECT_EQ(initial, "A");
  EXPECT_EQ(answer, "9999 1");
}

TEST_F(FileDialogsTest, CancelledDialogsAnswerZero) {
  XFileOpen file_open;
  file_open.SetFileName("/kept");
  auto cancel = [](GtkWidget* dialog) { return Click(FindButton(dialog, GTK_STOCK_CANCEL)); };
  {
    Driver driver({cancel});
    EXPECT_EQ(FileDialogs::GetSaveFile(nullptr, file_open, "Save NView Match", XFileOpen::filter_model_save), 0);
  }
  Driver driver({cancel});
  std::string answer = "before";
  EXPECT_EQ(FileDialogs::GetTextInput(nullptr, "FORMAT: fx cx fy cy [r]", "fx cx fy cy r", &answer), 0);
  EXPECT_EQ(answer, "before");
  EXPECT_EQ(std::string(file_open.file_name), "/kept");
}

// A chooser that was typed into keeps that mode in GTK's settings, and a
// later run's shift-click then selects nothing: every test program has a
// home and settings folders of its own, never the user's.
TEST(PrivateHome, GtkSettingsLiveInTheTestsOwnFolders) {
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const std::string home = g_get_home_dir();
  EXPECT_NE(home, user->pw_dir);
  for (const char* folder : {g_get_user_config_dir(), g_get_user_data_dir(), g_get_user_cache_dir()}) {
    EXPECT_EQ(std::string(folder).rfind(home + "/", 0), 0u) << folder << " is outside " << home;
  }
}

}  // namespace
