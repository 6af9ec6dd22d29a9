// The dialogs on a private server: their buttons clicked with xdotool as a
// user would; the file chooser's selection, name and filter and the text
// entry set through the toolkit's own calls.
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

// The chooser's file list: the tree view with a name and further columns.
GtkTreeView* FileList(GtkWidget* dialog) {
  GtkWidget* view = Find(dialog, [](GtkWidget* w) {
    if (!GTK_IS_TREE_VIEW(w)) return false;
    GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(w));
    const guint count = g_list_length(columns);
    g_list_free(columns);
    return count >= 2;
  });
  return view ? GTK_TREE_VIEW(view) : nullptr;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The chooser's selection as file names, in its order.
std::vector<std::string> Chosen(GtkWidget* dialog) {
  std::vector<std::string> names;
  GSList* paths = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* item = paths; item; item = item->next) {
    names.push_back(BaseName(static_cast<const char*>(item->data)));
    g_free(item->data);
  }
  g_slist_free(paths);
  return names;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return "[" + text + "]";
}

// What a stuck step shows of the dialog: title, the chooser's folder, the
// rows of its file list (selected ones marked '*') and its selection.
std::string Describe(GtkWidget* dialog) {
  if (!dialog) return "no dialog up";
  std::string text = "dialog \"" + std::string(gtk_window_get_title(GTK_WINDOW(dialog))) + "\"";
  if (!GTK_IS_FILE_CHOOSER(dialog)) return text;
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  text += ", folder " + std::string(folder ? folder : "(none)");
  g_free(folder);
  std::vector<std::string> rows;
  if (GtkTreeView* list = FileList(dialog)) {
    GtkTreeModel* model = gtk_tree_view_get_model(list);
    int name_column = -1;
    for (int column = 0; model && column < gtk_tree_model_get_n_columns(model); ++column) {
      if (gtk_tree_model_get_column_type(model, column) == G_TYPE_STRING) {
        name_column = column;
        break;
      }
    }
    GtkTreeIter row;
    for (bool more = model && gtk_tree_model_get_iter_first(model, &row); more;
         more = gtk_tree_model_iter_next(model, &row)) {
      gchar* name = nullptr;
      if (name_column >= 0) gtk_tree_model_get(model, &row, name_column, &name, -1);
      const bool selected = gtk_tree_selection_iter_is_selected(gtk_tree_view_get_selection(list), &row);
      rows.push_back(std::string(name ? name : "?") + (selected ? "*" : ""));
      g_free(name);
    }
  }
  return text + ", rows " + Joined(rows) + ", chosen " + Joined(Chosen(dialog));
}

// Where a click on `widget` lands on the screen, as "x y"; empty while the
// widget cannot be clicked (not viewable, no size).
std::string ScreenPoint(GtkWidget* widget) {
  if (!widget || !gtk_widget_get_window(widget) || !gdk_window_is_viewable(gtk_widget_get_window(widget)) ||
      !gtk_widget_is_sensitive(widget)) {
    return "";
  }
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  if (box.width <= 1 || box.height <= 1) return "";
  if (gtk_widget_get_has_window(widget)) box.x = box.y = 0;
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  return std::to_string(x + box.x + box.width / 2) + " " + std::to_string(y + box.y + box.height / 2);
}

// Runs the named steps one after the other from the main loop of the dialog
// under test; a step returns true once done and is asked again on the next
// tick while it is not. Steps see a dialog only once the toolkit has handled
// every event it has queued. After korv_test::kWaitSeconds the open dialog
// is cancelled, so that a run that went wrong fails instead of hanging, and
// Report() names the step and what was last seen.
class Driver {
 public:
  struct Step {
    std::string name;
    std::function<bool(GtkWidget* dialog)> done;
  };

  explicit Driver(std::vector<Step> steps)
      : steps_(std::move(steps)),
        start_(std::chrono::steady_clock::now()),
        end_(start_ + std::chrono::seconds(korv_test::kWaitSeconds)) {
    source_ = g_timeout_add(50, &Driver::Tick, this);
  }
  ~Driver() {
    if (source_) g_source_remove(source_);
  }
  bool finished() const { return next_ == steps_.size() && !gave_up_; }
  std::string Report() const { return report_; }

  // Clicks the middle of a widget once it has held still for a few ticks: a
  // click meant for a dialog still laying itself out lands elsewhere. One
  // click per step, never again: a second one would meet a later dialog or
  // a double click. No --sync: one client's fake motion and press reach the
  // server in order, and xdotool's sync waits long for a pointer that is
  // already where it is sent.
  static std::function<bool(GtkWidget*)> ClickOnce(std::function<GtkWidget*(GtkWidget*)> target) {
    struct Seen {
      std::string point;
      int ticks = 0;
      bool sent = false;
    };
    auto seen = std::make_shared<Seen>();
    return [target, seen](GtkWidget* dialog) {
      // A click xdotool could not send leaves the step undone until the deadline.
      if (seen->sent) return false;
      const std::string point = ScreenPoint(target(dialog));
      seen->ticks = (!point.empty() && point == seen->point) ? seen->ticks + 1 : 0;
      seen->point = point;
      if (seen->ticks < 3) return false;
      const size_t blank = point.find(' ');
      seen->sent = true;
      return Xdo({"mousemove", point.substr(0, blank), point.substr(blank + 1), "click", "1"});
    };
  }

 private:
  static gboolean Tick(gpointer self_pointer) {
    Driver* self = static_cast<Driver*>(self_pointer);
    // Events the toolkit has not handled yet (the last click, a relayout)
    // would make what the step sees stale.
    if (gdk_events_pending() && std::chrono::steady_clock::now() <= self->end_) return TRUE;
    GtkWidget* dialog = OpenDialog();
    self->last_seen_ = Describe(dialog);
    if (std::chrono::steady_clock::now() > self->end_) {
      self->gave_up_ = true;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - self->start_).count();
      self->report_ = (self->next_ < self->steps_.size() ? "step \"" + self->steps_[self->next_].name + "\" not done"
                                                         : std::string("all steps done, the dialog still up")) +
                      " after " + std::to_string(int(seconds)) + " s; last seen: " + self->last_seen_;
      if (dialog) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      self->source_ = 0;
      return FALSE;
    }
    if (dialog && self->next_ < self->steps_.size() && self->steps_[self->next_].done(dialog)) ++self->next_;
    return TRUE;
  }

  std::vector<Step> steps_;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point start_, end_;
  guint source_ = 0;
  bool gave_up_ = false;
  std::string last_seen_, report_;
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

// Selects `names` in a chooser through its own calls: which rows a click
// selects is the toolkit's business; what the dialog makes of the selection
// is what is tested. `names` is either one file of `folder` or all of them,
// in the list's order. Each call is made once, when it can hold: a file
// selected while the chooser still changes folder is lost, and until the
// folder is read the chooser may yet select its first row itself (which
// selecting one file by name settles); selecting one file by name moves the
// cursor, which drops the others. Done when the chooser reports `names`.
std::function<bool(GtkWidget*)> Choose(const std::string& folder, std::vector<std::string> names) {
  auto phase = std::make_shared<int>(0);
  return [folder, names, phase](GtkWidget* dialog) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (*phase == 0) {
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      *phase = 1;
    }
    if (*phase == 1) {
      gchar* current = gtk_file_chooser_get_current_folder(chooser);
      const bool there = current && folder == current;
      g_free(current);
      if (!there) return false;
      gtk_file_chooser_unselect_all(chooser);
      gtk_file_chooser_select_filename(chooser, (folder + "/" + names[0]).c_str());
      *phase = 2;
    }
    if (*phase == 2 && names.size() > 1 && Chosen(dialog) == std::vector<std::string>{names[0]}) {
      gtk_file_chooser_select_all(chooser);
      *phase = 3;
    }
    return Chosen(dialog) == names;
  };
}

TEST_F(FileDialogsTest, OneChosenFileLandsInFileNameThreeInFileList) {
  XFileOpen file_open;
  file_open.SetFileName("/kept");
  auto open = Driver::ClickOnce([](GtkWidget* dialog) { return FindButton(dialog, GTK_STOCK_OPEN); });
  {
    Driver driver({{"choose b.jpg", Choose(folder_, {"b.jpg"})}, {"click Open", open}});
    EXPECT_EQ(FileDialogs::GetOpenFilePreview(nullptr, file_open, "Pick one", XFileOpen::filter_image, 1, 1), 1);
    EXPECT_TRUE(driver.finished()) << driver.Report();
  }
  const std::string one = folder_ + "/b.jpg";
  EXPECT_EQ(std::string(file_open.file_name), one);
  EXPECT_TRUE(file_open.file_list.empty());

  open = Driver::ClickOnce([](GtkWidget* dialog) { return FindButton(dialog, GTK_STOCK_OPEN); });
  Driver driver({{"choose a.jpg b.jpg c.jpg", Choose(folder_, {"a.jpg", "b.jpg", "c.jpg"})}, {"click Open", open}});
  EXPECT_EQ(FileDialogs::GetOpenFilePreview(nullptr, file_open, "Pick three", XFileOpen::filter_image_list, 1, 1), 1);
  EXPECT_TRUE(driver.finished()) << driver.Report();
  EXPECT_EQ(file_open.file_list,
            (std::vector<std::string>{folder_ + "/a.jpg", folder_ + "/b.jpg", folder_ + "/c.jpg"}));
  EXPECT_EQ(std::string(file_open.file_name), one);
}

TEST_F(FileDialogsTest, SaveReportsTheChosenFilter) {
  XFileOpen file_open;
  const std::string path = folder_ + "/dense.nvm";
  std::vector<std::string> offered;
  Driver driver({
      {"name dense.nvm in the test folder",
       [&, asked = false](GtkWidget* dialog) mutable {
         if (!asked) {
           asked = true;
           gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder_.c_str());
           gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "dense.nvm");
         }
         gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
         const bool done = chosen && path == chosen;
         g_free(chosen);
         return done;
       }},
      {"choose the second filter",
       [&](GtkWidget* dialog) {
         GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
         offered.clear();
         for (GSList* item = filters; item; item = item->next) {
           offered.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
         }
         if (g_slist_length(filters) >= 2) {
           gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), GTK_FILE_FILTER(g_slist_nth_data(filters, 1)));
         }
         g_slist_free(filters);
         return true;
       }},
      {"click Save", Driver::ClickOnce([](GtkWidget* dialog) { return FindButton(dialog, GTK_STOCK_SAVE); })},
  });
  EXPECT_EQ(FileDialogs::GetSaveFile(nullptr, file_open, "Select work space for MVS", XFileOpen::filter_dense_workspace), 2);
  EXPECT_TRUE(driver.finished()) << driver.Report();
  EXPECT_EQ(offered, (std::vector<std::string>{"NVM -> CMVS (use folder nvm.cmvs)", "NVM -> CMP-MVS (use folder nvm.cmp)"}));
  EXPECT_EQ(std::string(file_open.file_name), path);
}

TEST_F(FileDialogsTest, TextInputOffersTheSuggestionsAndReturnsTheEnteredText) {
  std::vector<std::string> offered;
  std::string initial;
  Driver driver({
      {"read the suggestions and enter a text",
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
         // Editing the entry is the toolkit's; what the dialog returns is ours.
         gtk_entry_set_text(GTK_ENTRY(entry), "9999 1");
         return true;
       }},
      {"click OK", Driver::ClickOnce([](GtkWidget* dialog) { return FindButton(dialog, GTK_STOCK_OK); })},
  });
  std::string answer;
  EXPECT_EQ(FileDialogs::GetTextInput(nullptr, "Enter socket port", "A\nB\n\nA\nB", &answer), 1);
  EXPECT_TRUE(driver.finished()) << driver.Report();
  EXPECT_EQ(offered, (std::vector<std::string>{"A", "B", "B"}));
  EXPECT_EQ(initial, "A");
  EXPECT_EQ(answer, "9999 1");
}

TEST_F(FileDialogsTest, CancelledDialogsAnswerZero) {
  XFileOpen file_open;
  file_open.SetFileName("/kept");
  auto cancel = [] { return Driver::ClickOnce([](GtkWidget* dialog) { return FindButton(dialog, GTK_STOCK_CANCEL); }); };
  {
    Driver driver({{"click Cancel", cancel()}});
    EXPECT_EQ(FileDialogs::GetSaveFile(nullptr, file_open, "Save NView Match", XFileOpen::filter_model_save), 0);
    EXPECT_TRUE(driver.finished()) << driver.Report();
  }
  Driver driver({{"click Cancel", cancel()}});
  std::string answer = "before";
  EXPECT_EQ(FileDialogs::GetTextInput(nullptr, "FORMAT: fx cx fy cy [r]", "fx cx fy cy r", &answer), 0);
  EXPECT_TRUE(driver.finished()) << driver.Report();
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
