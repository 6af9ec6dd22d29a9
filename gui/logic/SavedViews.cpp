/*
 * Keeps the list of saved camera views and plays it back as an animation. HandleCommandAnimate
 * parses an "am" line and hands it to Add, Run, Save, Load or Numbered, refusing edits while the
 * list plays. Run only sets the animator's state to 19 and asks for a repaint. Play then shows
 * each view and sleeps its pause, and Fly blends between neighbouring views of the same mode and
 * first index through FlightFrame and FlightPhoto. Files hold a count line, then seventeen numbers
 * per view in the classic locale.
 */
#include "gui/logic/SavedViews.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <locale>
#include <sstream>
#include <string>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "gui/logic/NumberInput.h"
#include "views/math/Quaternion.h"

const char* SavedViewAnimator::kUsage =
    "animation manager: am <cmd>\r\nadd [F4] | run [F5] | set # | view # | break #\r\n"
    "insert # | del # | tsec # # | clear | speed #\r\nname # <text> | noname\r\n"
    "save <filename> | load <filename>\r\n";

void WriteSavedViews(std::ostream& out, const std::vector<GlTransform>& views) {
  // The classic locale keeps '.' as the decimal point whatever the user's locale, matching
  // ParseViewLine; the name and matrix are not written.
  out.imbue(std::locale::classic());
  out << views.size() << "\n";
  for (const GlTransform& v : views) {
    out << v.view_mode << ' ' << v.index_a << ' ' << v.index_b << ' ' << v.style << ' ' << v.break_ms << ' '
        << v.content_width << ' ' << v.content_height << ' ' << v.zoom << ' ' << v.translation[0] << ' '
        << v.translation[1] << ' ' << v.translation[2] << ' ' << v.quaternion[0] << ' ' << v.quaternion[1] << ' '
        << v.quaternion[2] << ' ' << v.quaternion[3] << ' ' << v.camera_size << ' ' << v.point_size << "\n";
  }
}

namespace {

// The paint thread sleeps through a pause and flies for 1.5 s / speed, and
// the window cannot close meanwhile: an hour and a flight of 150 s at most.
const int kMaxPauseMs = 3600000;
// At these bounds a flight lasts from 150 s down to 15 ms.
const double kMinSpeed = 0.01, kMaxSpeed = 100;

// Fields the line does not hold, such as the name, keep whatever *v held before.
bool ParseViewLine(const std::string& line, GlTransform* v) {
  std::istringstream in(line);
  in.imbue(std::locale::classic());
  in >> v->view_mode >> v->index_a >> v->index_b >> v->style >> v->break_ms >> v->content_width >>
      v->content_height >> v->zoom >> v->translation[0] >> v->translation[1] >> v->translation[2] >>
      v->quaternion[0] >> v->quaternion[1] >> v->quaternion[2] >> v->quaternion[3] >> v->camera_size >>
      v->point_size;
  // A pause the paint thread could not come back from is damage too.
  if (!in || v->break_ms < 0 || v->break_ms > kMaxPauseMs) return false;
  // The matrix is never stored; it is rebuilt from the quaternion, normalized first since the file
  // may hold one of any length.
  QuaternionNormalize(v->quaternion);
  QuaternionToViewMatrix(v->quaternion, v->matrix);
  return true;
}

}  // namespace

int ReadSavedViews(std::istream& in, std::vector<GlTransform>& views) {
  std::string line;
  // A missing, non-numeric or non-positive count returns 0 with the list untouched.
  if (!std::getline(in, line)) return 0;
  long count = 0;
  if (sscanf(line.c_str(), "%ld", &count) != 1 || count <= 0) return 0;
  // Entries are built aside, so a file that ends early never leaves a list
  // of the file's count (which may be anything) behind.
  std::vector<GlTransform> read;
  // Blank lines are skipped and do not count toward the file's count.
  while (long(read.size()) < count && std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Starting from the old entry at the same position lets its name survive a load.
    GlTransform v = read.size() < views.size() ? views[read.size()] : GlTransform();
    if (!ParseViewLine(line, &v)) {
      GlobalTasks::GlobalPrintFormated("ERROR: damaged saved view on line %d\r\n", int(read.size()) + 2);
      // Reading stops at the first damaged line, but the views before it still replace the list.
      break;
    }
    read.push_back(v);
  }
  if (read.empty()) return 0;
  views = std::move(read);
  return int(views.size());
}

// Size and zoom blend linearly; the camera centre, not the translation, is blended, then turned
// back into a translation for the blended rotation.
void FlightFrame(const GlTransform& a, const GlTransform& b, double m, GlTransform* view) {
  view->content_width = int((1 - m) * a.content_width + m * b.content_width);
  view->content_height = int((1 - m) * a.content_height + m * b.content_height);
  view->zoom = (1 - m) * a.zoom + m * b.zoom;
  // Centres of both views in content coordinates: c = -(M^T t) / zoom.
  double centre[3];
  for (int j = 0; j < 3; ++j) {
    const double* ma = a.matrix + 4 * j;
    const double* mb = b.matrix + 4 * j;
    const double ca = -(ma[0] * a.translation[0] + ma[1] * a.translation[1] + ma[2] * a.translation[2]) / a.zoom;
    const double cb = -(mb[0] * b.translation[0] + mb[1] * b.translation[1] + mb[2] * b.translation[2]) / b.zoom;
    centre[j] = (1 - m) * ca + m * cb;
  }
  double dot = 0;
  for (int k = 0; k < 4; ++k) dot += a.quaternion[k] * b.quaternion[k];
  // q and -q are the same rotation; flipping b when the dot product is negative makes the blend
  // take the shorter arc.
  const double sign = dot < 0 ? -1 : 1;
  for (int k = 0; k < 4; ++k) view->quaternion[k] = (1 - m) * a.quaternion[k] + sign * m * b.quaternion[k];
  // When the blend cannot be normalized, the identity rotation is used.
  if (!QuaternionNormalize(view->quaternion)) {
    const double identity[4] = {1, 0, 0, 0};
    std::copy(identity, identity + 4, view->quaternion);
  }
  QuaternionToViewMatrix(view->quaternion, view->matrix);
  for (int k = 0; k < 3; ++k) {
    const double* mm = view->matrix;
    // Inverts the centre formula with the new matrix and zoom, so at m = 0 the frame reproduces
    // a's centre.
    view->translation[k] = -view->zoom * (mm[k] * centre[0] + mm[k + 4] * centre[1] + mm[k + 8] * centre[2]);
  }
}

int FlightPhoto(int a, int b, int n, double m) {
  if (n <= 0) return a;
  int d = b - a;
  if (d > n / 2) {
    d -= n;
  } else if (d < -n / 2) {
    d += n;
  }
  // The double modulo keeps negative positions inside 0 to n - 1.
  return ((n + int(a + d * m)) % n + n) % n;
}

void FillSavedViewFields(const SavedViewSource& s, GlTransform* v) {
  v->view_mode = s.view_mode;
  // Mode 0 records the photo, mode 4 the model and photo; every other mode stores -1 as its first
  // index.
  if (s.view_mode == 0) {
    v->index_a = s.current_photo;
    v->index_b = s.show_features;
    v->style = s.sift_style;
  } else if (s.view_mode == 4) {
    v->index_a = s.current_model;
    v->index_b = s.current_photo;
    v->style = s.point_style;
  } else {
    v->index_a = -1;
    v->index_b = s.show_features;
    v->style = s.sift_style;
  }
}

void SavedViewAnimator::HandleCommandAnimate(const char* words) {
  char word[32] = {0};
  int used = 0;
  if (words == nullptr) words = "";
  // With no word, `used` covers the whole text, so `rest` is empty.
  if (sscanf(words, "%31s%n", word, &used) != 1) used = int(strlen(words));
  const char* rest = words + used;
  const std::vector<WordHelp>& known = Words();
  if (std::none_of(known.begin(), known.end(), [&word](const WordHelp& w) { return strcmp(w.word, word) == 0; })) {
    // No word asks for the usage; a word it does not know is an error.
    if (word[0]) GlobalTasks::GlobalPrintFormated("ERROR: am has no word \"%s\"\r\n", word);
    GlobalTasks::GlobalPrintFormated("%s", kUsage);
    return;
  }
  // Every word but run edits the list; run while playing only toggles between once and a loop.
  const bool edits = strcmp(word, "run") != 0;
  // The paint thread reads the list and the view without a lock while it plays.
  if (edits && Playing()) {
    GlobalTasks::GlobalPrintFormated("ERROR: the saved views cannot be changed while they play\r\n");
    return;
  }
  if (strcmp(word, "add") == 0) {
    Add();
  } else if (strcmp(word, "clear") == 0) {
    list_.views.clear();
  } else if (strcmp(word, "noname") == 0) {
    for (GlTransform& v : list_.views) v.name[0] = 0;
  } else if (strcmp(word, "run") == 0) {
    Run();
  } else if (strcmp(word, "save") == 0 || strcmp(word, "load") == 0) {
    // sscanf leaves the default name when no file follows.
    char path[GlobalUtil::kPathMax] = "capture.txt";
    sscanf(rest, "%4095s", path);
    if (word[0] == 's') {
      Save(path);
    } else {
      Load(path);
    }
  } else if (strcmp(word, "speed") == 0) {
    // With no number, `value` keeps the current speed, so "am speed" alone sets and prints it
    // again.
    double value = list_.speed;
    const char* text = rest;
    const NumberRead read = ReadFinite(&text, &value);
    const float speed = float(value);
    // A flight lasts 1.5 s divided by the speed: 0 or less never ends, and
    // a tiny speed keeps the paint thread in the air as long.
    if (read == NumberRead::kBad || !IsBlank(text) || !(value >= kMinSpeed && value <= kMaxSpeed)) {
      GlobalTasks::GlobalPrintFormated("ERROR: the animation speed must be a number from %g to %g\r\n", kMinSpeed,
                                       kMaxSpeed);
      return;
    }
    list_.speed = speed;
    GlobalTasks::GlobalPrintFormated("Set animation speed to %fx\r\n", speed);
  } else if (strcmp(word, "break") == 0) {
    int ms = list_.break_ms;
    // A missing number keeps the current pause; 0 or a negative one becomes 1 ms below.
    if (ReadIntArguments(rest, &ms, 1) < 0 || ms > kMaxPauseMs) {
      GlobalTasks::GlobalPrintFormated("ERROR: am break takes a pause in milliseconds, at most %d\r\n", kMaxPauseMs);
      return;
    }
    list_.break_ms = std::max(ms, 1);
    GlobalTasks::GlobalPrintFormated("Set animation breaks to %d milliseconds\r\n", list_.break_ms);
    // The new pause overwrites every saved view's own, including ones set by tsec.
    for (GlTransform& v : list_.views) v.break_ms = list_.break_ms;
  } else {
    Numbered(word, rest);
  }
}

const std::vector<SavedViewAnimator::WordHelp>& SavedViewAnimator::Words() {
  // This table also supplies the known-word check and the README's saved-views rows, in this
  // order.
  static const std::vector<WordHelp> words = {
      {"add", "", "appends the current view (F4)"},
      {"run", "", "plays the saved views once; while they play, switches between once and a loop (F5)"},
      {"view", " N", "shows saved view N (F6: view 0)"},
      {"set", " N", "saved view N becomes the current view"},
      {"insert", " N", "inserts the current view before saved view N"},
      {"del", " N", "removes saved view N"},
      {"name", " N TEXT", "names saved view N (at most 63 characters)"},
      {"noname", "", "removes every name"},
      {"tsec", " N MS", "the pause after saved view N, in milliseconds"},
      {"break", " MS", "the pause after every saved view and after views added later (1000 at start)"},
      {"speed", " F", "the speed of the camera flights: each takes 1.5 seconds divided by F (1 at start)"},
      {"clear", "", "empties the list"},
      {"save", " [FILE]", "writes the list to FILE (`capture.txt`)"},
      {"load", " [FILE]", "reads the list from FILE (`capture.txt`)"},
  };
  return words;
}

void SavedViewAnimator::Add() {
  // The number printed is the position the new view takes.
  GlobalTasks::GlobalPrintFormated("Current view added to #%02d\r\n", int(list_.views.size()));
  GlTransform v = window_.CurrentView();
  v.break_ms = list_.break_ms;
  FillSavedViewFields(window_.Source(), &v);
  list_.views.push_back(v);
}

void SavedViewAnimator::Run() {
  if (state_ == 19) {
    state_ = 20;
    GlobalTasks::GlobalPrintFormated("Animation loop started.\r\n");
  } else if (state_ == 20) {
    state_ = 19;
    GlobalTasks::GlobalPrintFormated("Animation loop stoped.\r\n");
  } else if (!list_.views.empty() && !list_.playing) {
    // The flag tells Play to show the log window again when play ends.
    if (window_.HideLogWindow()) log_hidden_ = true;
    state_ = 19;
    window_.RequestRepaint();
  }
}

void SavedViewAnimator::Save(const char* path) {
  // A file of no view would not load back, and would take the place of
  // whatever list the user kept under that name.
  if (list_.views.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: there are no saved views to save; %s was not written\r\n", path);
    return;
  }
  if (!window_.SparesThePhotoFiles(path)) return;
  std::ostringstream out;
  WriteSavedViews(out, list_.views);
  const std::string text = out.str();
  if (!GlobalUtil::WriteWholeFile(path, text.data(), text.size())) return;
  GlobalTasks::GlobalPrintFormated("%d viewpoints saved to %s\r\n", int(list_.views.size()), path);
}

void SavedViewAnimator::Load(const char* path) {
  std::ifstream in(path);
  if (!in) {
    GlobalTasks::GlobalPrintFormated("ERROR: unable to open the saved views %s\r\n", path);
    return;
  }
  // ReadSavedViews leaves the list unchanged when it returns 0.
  const int count = ReadSavedViews(in, list_.views);
  if (count > 0) {
    GlobalTasks::GlobalPrintFormated("%d viewpoints loaded\r\n", count);
  } else {
    GlobalTasks::GlobalPrintFormated("ERROR: no saved view was loaded from %s\r\n", path);
  }
}

void SavedViewAnimator::Numbered(const char* word, const char* rest) {
  int index = -1;
  const NumberRead read = ReadInt(&rest, &index);
  const int size = int(list_.views.size());
  // The index must name an existing view, so insert cannot append; add does that.
  if (read != NumberRead::kRead || index < 0 || index >= size) {
    if (read != NumberRead::kRead) {
      GlobalTasks::GlobalPrintFormated("ERROR: am %s takes the number of a saved view\r\n", word);
    } else if (size == 0) {
      GlobalTasks::GlobalPrintFormated("ERROR: am %s %d: there are no saved views\r\n", word, index);
    } else {
      GlobalTasks::GlobalPrintFormated("ERROR: am %s %d: the saved views are numbered 0 to %d\r\n", word, index,
                                       size - 1);
    }
    GlobalTasks::GlobalPrintFormated("%s", kUsage);
    return;
  }
  GlTransform& saved = list_.views[index];
  const bool takes_more = strcmp(word, "name") == 0 || strcmp(word, "tsec") == 0;
  if (!takes_more && !IsBlank(rest)) {
    GlobalTasks::GlobalPrintFormated("ERROR: am %s takes only the number of a saved view\r\n", word);
    return;
  }
  if (strcmp(word, "name") == 0) {
    // Only one space after the number is dropped: "am name 2  Hall" gives " Hall".
    const char* text = *rest == ' ' ? rest + 1 : rest;
    const size_t length = strlen(text);
    // The name and its terminator must fit the buffer, so at most sizeof(name) - 1 characters.
    if (length == 0 || length >= sizeof(saved.name)) {
      GlobalTasks::GlobalPrintFormated("ERROR: am name takes a saved view and a text of 1 to %d characters\r\n",
                                       int(sizeof(saved.name)) - 1);
      GlobalTasks::GlobalPrintFormated("%s", kUsage);
      return;
    }
    memcpy(saved.name, text, length + 1);
  } else if (strcmp(word, "view") == 0) {
    window_.SetViewMode(saved.view_mode);
    if (saved.view_mode == 4) window_.SetCurrentImage(saved.index_b);
    window_.CurrentView() = saved;
    window_.RequestRepaint();
  } else if (strcmp(word, "set") == 0) {
    // Every field, the name and pause included, becomes the current view's before the mode fields
    // are refilled.
    saved = window_.CurrentView();
    FillSavedViewFields(window_.Source(), &saved);
  } else if (strcmp(word, "insert") == 0) {
    GlTransform v = window_.CurrentView();
    v.break_ms = list_.break_ms;
    FillSavedViewFields(window_.Source(), &v);
    list_.views.insert(list_.views.begin() + index, v);
  } else if (strcmp(word, "del") == 0) {
    list_.views.erase(list_.views.begin() + index);
  } else {
    int ms = -1;
    // Unlike break, tsec needs exactly one number and accepts 0.
    if (ReadIntArguments(rest, &ms, 1) != 1 || ms < 0 || ms > kMaxPauseMs) {
      GlobalTasks::GlobalPrintFormated("ERROR: am tsec takes a saved view and a pause of 0 to %d milliseconds\r\n",
                                       kMaxPauseMs);
      return;
    }
    saved.break_ms = ms;
  }
}

void SavedViewAnimator::Play() {
  list_.playing = true;
  const std::vector<GlTransform>& views = list_.views;
  const int size = int(views.size());
  const GlTransform* prev = nullptr;
  int i = 0;
  while (i >= 0 && i < size && !window_.ExitRequested()) {
    const GlTransform& cur = views[i];
    window_.SetViewMode(cur.view_mode);
    window_.CurrentView().name[0] = 0;
    if (cur.view_mode == 0) {
      window_.SetCurrentImage(cur.index_a);
      window_.SetShowFeatures(cur.index_b);
      window_.SetSiftStyle(cur.style);
    } else if (cur.view_mode == 4) {
      window_.SetCurrentModel(cur.index_a);
      window_.SetCurrentImage(cur.index_b);
      // Style -1 advances the point style one step of four each time this view shows.
      window_.SetPointStyle(cur.style == -1 ? (window_.Source().point_style + 1) % 4 : cur.style);
    } else {
      window_.SetShowFeatures(cur.index_b);
      window_.SetSiftStyle(cur.style);
    }
    window_.CurrentView() = cur;
    const bool same = prev && prev->view_mode == cur.view_mode && prev->index_a == cur.index_a &&
                      prev->index_b == cur.index_b && prev->style == cur.style;
    const int64_t start = window_.NowMicroseconds();
    window_.DrawFrame(1, same ? 0 : 1);
    const int64_t took_ms = (window_.NowMicroseconds() - start) / 1000;
    // The pause includes drawing time: a 1000 ms pause after a 300 ms frame sleeps 700 ms.
    if (took_ms < cur.break_ms) window_.SleepMilliseconds(int(cur.break_ms - took_ms));

    int next;
    const int state = state_;
    if (state == 20) {
      // In a loop the list wraps from the last view to the first; one view alone gives next = 1
      // and play stops.
      next = i == 0 ? 1 : (i == size - 1 ? 0 : i + 1);
    } else if (state == 0) {
      // State 0 stops after the current view.
      break;
    } else {
      next = i + 1;
    }
    if (next >= size) break;
    const GlTransform& following = views[next];
    // A view whose mode differs from both neighbours gets an extra pause divided by the speed:
    // 1000 ms at speed 2 adds 500 ms.
    if (prev && prev->view_mode != cur.view_mode && following.view_mode != cur.view_mode) {
      window_.SleepMilliseconds(int(cur.break_ms / list_.speed));
    }
    // Views of different mode or first index jump instead of flying.
    if (cur.view_mode == following.view_mode && cur.index_a == following.index_a) Fly(cur, following);
    // Pointing into the list is fine because edits are refused while playing.
    prev = &cur;
    i = next;
  }
  window_.CurrentView().name[0] = 0;
  // exchange clears the flag, so the log window is shown once, and only if Run hid it.
  if (log_hidden_.exchange(false) && !window_.ExitRequested()) window_.ShowLogWindow();
  list_.playing = false;
}

void SavedViewAnimator::Fly(const GlTransform& a, const GlTransform& b) {
  const int64_t t0 = window_.NowMicroseconds();
  const int photos = window_.PhotoCount();
  double m = 0;
  while (m < 1 && !window_.ExitRequested()) {
    const int64_t frame_start = window_.NowMicroseconds();
    // At speed 1 a flight lasts 1.5 s, so 0.3 s in gives m = 0.2; the last frame is drawn at m = 1
    // exactly.
    m = std::min(1.0, double(frame_start - t0) * list_.speed / 1500000.0);
    int list_enabled = 1;
    // Across photos in mode 4, the photo steps round the ring and the frame is drawn with the list
    // flag cleared.
    if (a.view_mode == 4 && a.index_b != b.index_b) {
      window_.SetCurrentImage(FlightPhoto(a.index_b, b.index_b, photos, m));
      list_enabled = 0;
    }
    FlightFrame(a, b, m, &window_.CurrentView());
    window_.DrawFrame(list_enabled, 0);
    const int64_t spent_ms = (window_.NowMicroseconds() - frame_start) / 1000;
    // Frames aim at 20 ms apart, with a sleep of at least 2 ms.
    window_.SleepMilliseconds(int(std::max<int64_t>(2, 20 - spent_ms)));
  }
}
