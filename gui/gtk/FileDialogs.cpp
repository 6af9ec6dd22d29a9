/*
 * Builds GTK file choosers and a text dialog, runs each modally and turns the answer into
 * XFileOpen state or a string. Filter lists are parsed by XFileOpen::ParseFilterList and become
 * GTK filters in SetPatternList; open and save share NewChooser and RunModal, which hands focus
 * back to the parent. Multiple selection first silences the recent-files manager, once per
 * process.
 */
#include "gui/gtk/FileDialogs.h"

#include <vector>

#include "gui/gtk/Utf8Text.h"
#include "gui/logic/FileCommandRules.h"

namespace {

// Largest preview width and height in pixels; the file is scaled to fit inside them.
const int kPreviewSize = 256;

// Loads the previewed file scaled into the preview box; the preview shows
// only when the file is a picture.
void __FileChooserPreview(GtkFileChooser* chooser, gpointer image) {
  gchar* path = gtk_file_chooser_get_preview_filename(chooser);
  // A file that cannot be loaded as an image gives null, which clears the image and hides the
  // preview pane.
  GdkPixbuf* pixbuf = path ? gdk_pixbuf_new_from_file_at_size(path, kPreviewSize, kPreviewSize, nullptr) : nullptr;
  g_free(path);
  gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
  if (pixbuf) g_object_unref(pixbuf);
  gtk_file_chooser_set_preview_widget_active(chooser, pixbuf != nullptr);
}

// The recent-files list reloads on every change while a chooser with many
// selected files is open; nothing here needs it.
void __RecentManagerChanged(GtkRecentManager*) {}

void QuietRecentManager() {
  // A static flag makes the override happen once per process; it replaces the class handler for
  // every GtkRecentManager.
  static bool done = false;
  if (done) return;
  done = true;
  g_signal_override_class_handler("changed", GTK_TYPE_RECENT_MANAGER, G_CALLBACK(__RecentManagerChanged));
}

GtkWidget* NewChooser(GtkWidget* parent, const char* title, GtkFileChooserAction action, const char* accept) {
  // Cancel answers GTK_RESPONSE_CANCEL and the `accept` stock button GTK_RESPONSE_ACCEPT; a null
  // parent leaves the dialog without a transient parent.
  return gtk_file_chooser_dialog_new(title, parent ? GTK_WINDOW(parent) : nullptr, action, GTK_STOCK_CANCEL,
                                     GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
}

int RunModal(GtkWidget* dialog, GtkWidget* parent) {
  gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Focus returns to the parent whatever the answer; the caller still destroys the dialog.
  if (parent) gtk_widget_grab_focus(parent);
  return response;
}

}  // namespace

int FileDialogs::SetPatternList(GtkWidget* chooser, const char* list) {
  int added = 0;
  // Each parsed entry becomes one named filter holding all its patterns; the count lets
  // GetSaveFile tell whether the active filter means anything.
  for (const FileFilter& entry : XFileOpen::ParseFilterList(list)) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    for (const std::string& pattern : entry.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    ++added;
  }
  return added;
}

int FileDialogs::GetOpenFilePreview(GtkWidget* parent, XFileOpen& file_open, const char* title,
                                    const char* filters, int preview, int multiple) {
  // Emptied before the dialog runs so a cancel or a refused selection leaves no stale list.
  file_open.file_list.clear();
  GtkWidget* dialog = NewChooser(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_OPEN);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  SetPatternList(dialog, filters);
  if (preview) {
    GtkWidget* image = gtk_image_new();
    gtk_file_chooser_set_preview_widget(chooser, image);
    g_signal_connect(dialog, "update-preview", G_CALLBACK(__FileChooserPreview), image);
  }
  if (multiple) {
    QuietRecentManager();
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
  }
  int result = 0;
  if (RunModal(dialog, parent) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    std::vector<std::string> paths;
    // Each name is copied into a std::string and then freed, as is the list itself afterwards.
    for (GSList* item = names; item; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(names);
    // One path goes through SetFileName and its result is returned; several are checked with
    // CheckDialogPath, stopping at the first that fails through the short-circuit, and stored only
    // if all pass. No paths leaves 0.
    if (paths.size() == 1) {
      result = file_open.SetFileName(paths[0].c_str());
    } else if (paths.size() > 1) {
      result = 1;
      for (const std::string& path : paths) result = result && CheckDialogPath(path.c_str());
      if (result) file_open.file_list = paths;
    }
  }
  gtk_widget_destroy(dialog);
  return result;
}

int FileDialogs::GetSaveFile(GtkWidget* parent, XFileOpen& file_open, const char* title, const char* filters) {
  GtkWidget* dialog = NewChooser(parent, title, GTK_FILE_CHOOSER_ACTION_SAVE, GTK_STOCK_SAVE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const int added = SetPatternList(dialog, filters);
  // GTK asks before replacing an existing file, so an accepted path may already exist.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  int result = 0;
  if (RunModal(dialog, parent) == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(chooser);
    if (path && file_open.SetFileName(path)) {
      result = 1;
      GSList* list = gtk_file_chooser_list_filters(chooser);
      // With fewer than two filters the result stays 1; otherwise it is the active filter's
      // 1-based position: filters A, B, C with B active give index 1 and result 2. An index of -1
      // keeps 1.
      if (added >= 2 && g_slist_length(list) >= 2) {
        const int at = g_slist_index(list, gtk_file_chooser_get_filter(chooser));
        if (at >= 0) result = at + 1;
      }
      g_slist_free(list);
    }
    // g_free accepts null, so a null filename needs no test.
    g_free(path);
  }
  gtk_widget_destroy(dialog);
  return result;
}

int FileDialogs::GetTextInput(GtkWidget* parent, const char* title, const char* suggestions, std::string* answer) {
  // OK answers ACCEPT and Cancel REJECT; closing the window gives yet another response, which also
  // counts as no answer.
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title, parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                                                  GTK_STOCK_OK, GTK_RESPONSE_ACCEPT, GTK_STOCK_CANCEL,
                                                  GTK_RESPONSE_REJECT, nullptr);
  // Choosing a suggestion puts its text in the entry.
  GtkWidget* combo = gtk_combo_box_text_new_with_entry();
  const std::vector<std::string> lines = SplitSuggestions(suggestions);
  for (const std::string& line : lines) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), line.c_str());
  GtkWidget* entry = gtk_bin_get_child(GTK_BIN(combo));
  // The entry takes only UTF-8, so the first suggestion is passed through ValidUtf8.
  if (!lines.empty()) gtk_entry_set_text(GTK_ENTRY(entry), ValidUtf8(lines[0]).c_str());
  // Return in the entry activates the default response, OK.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_widget_set_size_request(entry, 256, -1);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), combo, TRUE, TRUE, 0);
  gtk_widget_show_all(dialog);
  // Centres the dialog on the parent's frame once it is shown, if the parent has a window: parent
  // at x 100 and width 800 with a 300-wide dialog gives x 100 + 250 = 350.
  if (parent && gtk_widget_get_window(parent)) {
    GdkRectangle outer, own;
    gdk_window_get_frame_extents(gtk_widget_get_window(parent), &outer);
    gdk_window_get_frame_extents(gtk_widget_get_window(dialog), &own);
    gtk_window_move(GTK_WINDOW(dialog), outer.x + (outer.width - own.width) / 2,
                    outer.y + (outer.height - own.height) / 2);
  }
  gdk_window_set_functions(gtk_widget_get_window(dialog), GDK_FUNC_ALL);
  int result = 0;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    *answer = gtk_entry_get_text(GTK_ENTRY(entry));
    result = 1;
  }
  gtk_widget_destroy(dialog);
  if (parent) gtk_widget_grab_focus(parent);
  return result;
}
