// The image list of the workspace: photos entering and leaving their slots,
// lookups, deferred pixel loading and per-frame texture bookkeeping.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Number of most recently painted photos whose full paint textures FinishFrame keeps.
const int kPaintedKeep = 10;

// Row count for a matrix that must hold slot n: grows by at most 200 rows.
int PairMatrixRowsFor(int n) { return n + std::min(n, 200); }

// Nonzero when the photo holds any of its texture, thumbnail texture or glyph list.
int HasGLObjects(const BasicImage* photo) {
  return photo->texture || photo->thumbnail_texture || photo->glyph_list;
}

// The pixels' changed flag, read under the photo's lock: a painter or a
// task may be loading them.
int PixelsChanged(const BasicImage* photo) {
  BasicImage::PhotoLock lock(*photo);
  return photo->BitmapRGBI::changed;
}

// Deletes a photo's texture, glyph list and thumbnail on the view's context
// (made current here); the caller holds the data lock.
void ReleaseGLObjects(GLContext* context, BasicImage* photo) {
  // Nothing happens without a context, without both hook tables, or when the photo holds no GL
  // objects.
  if (!context || !NViewMatcher::__ViewHooks || !BasicImage::__ViewHooks || !HasGLObjects(photo)) return;
  const int entered = BasicImage::__ViewHooks->EnterContext(context);
  NViewMatcher::__ViewHooks->ReleaseFullPaintTexList(*photo);
  NViewMatcher::__ViewHooks->ReleaseThumbnailTexture(*photo);
  // Only a context that EnterContext reports as entered is left again.
  if (entered) BasicImage::__ViewHooks->LeaveContext(context);
}

}  // namespace

// A slot counts as free for a null photo, an empty title, or a title beginning with '?'.
int NViewMatcher::IsSlotFree(const BasicImage* photo) {
  return photo == nullptr || photo->title[0] == 0 || photo->title[0] == '?';
}

int NViewMatcher::IsValidPhoto(const BasicImage* photo) { return !IsSlotFree(photo); }

// ---- Adding photos

int NViewMatcher::NewSlotFromPaths(const char* path, const char* feature_path, int defer) {
  // With a null path the photo is added without SetCombo or SetComboT, as AddNullImage does before
  // it names the slot.
  BasicImage* photo = new BasicImage(gl_context, &default_focal_ratio);
  if (path) {
    if (param_less_visualization_data)
      photo->SetComboT(path, feature_path);
    else
      photo->SetCombo(path, feature_path, defer ? 0 : 24);
  }
  // The photo is loaded before the lock: only the growth of the list and the
  // matrix, which moves what a painter walks, needs it. Both grow in one
  // step, so a painter never sees a slot without its matrix row; the matrix
  // grows for a failed photo too, so every slot stays addressable.
  DataLock lock(this);
  image_list.push_back(photo);
  const int n = image_count() - 1;
  // The matrix grows only when slot n reaches its size. PairMatrixRowsFor gives 100 rows for n =
  // 50 and 1200 rows for n = 1000.
  if (n >= pair_matrix.size) pair_matrix.grow(PairMatrixRowsFor(n));
  return n;
}

namespace {

// The path a photo file's feature and match files are named after (its
// canonical path without the extension, as BasicImage keeps it) into base,
// and the canonical path into full; 0 when path names no file.
int SharedFilesBase(const char* path, std::string& base, std::string& full) {
  std::vector<char> resolved(PATH_MAX + 8);
  // A path that realpath cannot resolve yields 0, and base and full are left as they were.
  if (path == nullptr || realpath(path, resolved.data()) == nullptr) return 0;
  full = resolved.data();
  char* title = nullptr;
  char* extension = nullptr;
  GlobalUtil::BreakFileTitleExt(resolved.data(), title, extension);
  // base is read from the same buffer after BreakFileTitleExt, while full was copied from it
  // before that call.
  base = resolved.data();
  return 1;
}

}  // namespace

// Groups canonical paths by their shared base and drops duplicate paths. Only groups with at least
// two distinct photos are merged into the workspace map. For example, a.jpg and a.png in one
// folder share the base …/a and form one group.
NViewMatcher::OneTitleScope::OneTitleScope(NViewMatcher& workspace, const std::vector<std::string>& paths)
    : workspace_(workspace), outer_(workspace.one_title_photos) {
  std::map<std::string, std::vector<std::string>> named;  // by base, the photos
  std::string base, full;
  for (const std::string& path : paths) {
    if (!SharedFilesBase(path.c_str(), base, full)) continue;
    std::vector<std::string>& group = named[base];
    if (std::find(group.begin(), group.end(), full) == group.end()) group.push_back(full);
  }
  for (auto& entry : named) {
    if (entry.second.size() < 2) continue;
    std::vector<std::string>& group = workspace.one_title_photos[entry.first].photos;
    for (const std::string& photo : entry.second)
      if (std::find(group.begin(), group.end(), photo) == group.end()) group.push_back(photo);
  }
}

// Swaps back the map kept at construction, so the groups and told lists added during the scope end
// with it.
NViewMatcher::OneTitleScope::~OneTitleScope() { workspace_.one_title_photos.swap(outer_); }

int NViewMatcher::FindImageSharingFiles(const std::string& base) {
  for (int k = 0; k < image_count(); ++k) {
    const BasicImage* photo = image_list[k];
    // Free slots, camera-only titles beginning with '*', and photos on another base are passed
    // over.
    if (!IsValidPhoto(photo) || photo->title[0] == '*' || base != photo->path) continue;
    BasicImage::PhotoLock lock(*photo);
    // A pinned photo on the same base does not count; the first unpinned one is returned.
    if (!photo->pinned) return k;
  }
  return -1;
}

int NViewMatcher::CanTakePhoto(const char* path, const char* outcome) {
  // A null path is always accepted. Any refusal returns 0 after a printed line, except a repeated
  // ask from one one-title group, which is refused silently.
  if (path == nullptr) return 1;
  std::string base, canonical;
  const bool there = SharedFilesBase(path, base, canonical);
  const char* full = there ? canonical.c_str() : path;
  // Model files and image lists name a photo relative to their own folder,
  // which they never write: only the photo's own name must read back.
  const char* slash = strrchr(full, '/');
  const char* file_name = slash ? slash + 1 : full;
  for (const char* c = file_name; *c; ++c) {
    // Only the file name is checked, not its folders. A blank is allowed but a tab or newline is
    // not, so "my photo.jpg" passes and a name holding a tab is refused.
    if (*c == '"' || *c == '\\' || (*c != ' ' && isspace(static_cast<unsigned char>(*c)))) {
      GlobalTasks::GlobalPrintFormated("ERROR: %s %s: its name holds a double quote, a backslash or white space "
                                       "other than a blank, which model files and image lists cannot name so that "
                                       "it reads back\r\n", full, outcome);
      return 0;
    }
  }
  // Such a title would mark the slot empty or its photo camera-only. (A
  // missing photo becomes camera-only anyway, and a model file may name
  // camera-only photos so.)
  const char first = file_name[0];
  // Leading '?' or '*' is refused only for a path that resolves to a file.
  if (there && (first == '?' || first == '*')) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s %s: a photo name beginning with '%c' is taken for a %s\r\n", full,
                                     outcome, first, first == '?' ? "placeholder" : "camera without its photo");
    return 0;
  }
  // A photo already loaded on the same base would share its feature and match files.
  const int other = there ? FindImageSharingFiles(base) : -1;
  if (other >= 0) {
    const BasicImage* photo = image_list[other];
    char loaded[BasicImage::kPathMax + 8];
    if (!photo->GetFullPhotoPath(loaded)) loaded[0] = 0;
    GlobalTasks::GlobalPrintFormated("WARNING: %s %s: %s, already loaded, has the same feature file (%s.sift) and "
                                     "match file (%s.mat)\r\n", full, outcome, loaded, photo->path, photo->path);
    return 0;
  }
  if (!there) return 1;
  const auto group = one_title_photos.find(base);
  if (group == one_title_photos.end()) return 1;
  // Files already there may be either photo's: none of them may take them.
  std::vector<std::string>& told = group->second.told;
  // Each photo of a group gets its warning once; asking for the same canonical path again returns
  // 0 without a line.
  if (std::find(told.begin(), told.end(), canonical) != told.end()) return 0;
  told.push_back(canonical);
  std::string others;
  for (const std::string& photo : group->second.photos) {
    if (photo == canonical) continue;
    // The other photos of the group are joined with " and " for the warning.
    others += (others.empty() ? "" : " and ") + photo;
  }
  GlobalTasks::GlobalPrintFormated("WARNING: %s %s: %s, named with it, %s the same feature file (%s.sift) and match "
                                   "file (%s.mat); photos of one title are left out together, since which of them "
                                   "made those files cannot be told (rename one to use both)\r\n",
                                   canonical.c_str(), outcome, others.c_str(),
                                   group->second.photos.size() > 2 ? "have" : "has", base.c_str(), base.c_str());
  return 0;
}

int NViewMatcher::AddNewImage(const char* path, const char* feature_path, int defer) {
  // A second photo on one feature file and match file would read and
  // overwrite the other's features and matches.
  if (path && !CanTakePhoto(path, "is left out")) return -1;
  if (!image_list.empty()) {
    int r = -1;
    // The first free slot is reused before a new slot is added.
    for (int k = 0; k < image_count() && r < 0; ++k) {
      if (IsSlotFree(image_list[k])) r = k;
    }
    if (r >= 0) {
      const int s = current_pair_second;
      // The current pair becomes the previous second photo and the reused slot, in ascending
      // order; it stays as it was when the reused slot is already the second.
      if (r != s) {
        current_pair_first = std::min(s, r);
        current_pair_second = std::max(s, r);
      }
      current_image = r;
      SetImageSIFT(r, path, feature_path, defer);
      // The per-image model count is grown if needed and zeroed for the slot's new photo.
      if (static_cast<int>(image_model_count.size()) <= r) image_model_count.resize(r + 1, 0);
      image_model_count[r] = 0;
      return r;
    }
  }
  const int old_current = current_image;
  const int n = NewSlotFromPaths(path, feature_path, defer);
  image_list[n]->index = n;
  LoadMatchRecord(n, defer, nullptr);
  // A new slot is paired with the photo that was current before it.
  current_pair_first = old_current;
  current_pair_second = n;
  current_image = n;
  if (static_cast<int>(image_model_count.size()) <= n) image_model_count.resize(n + 1, 0);
  image_model_count[n] = 0;
  return n;
}

void NViewMatcher::SetImageSIFT(int slot, const char* path, const char* feature_path, int defer) {
  if (path == nullptr || slot < 0 || slot >= image_count()) return;
  // A path already loaded leaves the slot untouched.
  if (FindImageByPath(path) >= 0) return;
  // Clears whatever photo the slot held from every model; a free slot passes through unchanged.
  RemoveImage(slot, 1, -1);
  BasicImage* photo = image_list[slot];
  {
    // The slot may be the photo a painter shows.
    DataLock lock(this);
    photo->focal_ratio = &default_focal_ratio;
    photo->gl_context = gl_context;
  }
  // Without a feature path only the photo path is given, through SetSIFT.
  if (feature_path == nullptr)
    photo->SetSIFT(path);
  else if (param_less_visualization_data)
    photo->SetComboT(path, feature_path);
  else
    photo->SetCombo(path, feature_path, defer ? 0 : 24);
  photo->index = slot;
  LoadMatchRecord(slot, defer, nullptr);
}

int NViewMatcher::AddMultiplePhoto(const std::vector<std::string>& paths, int defer) {
  std::vector<char> copy;
  std::vector<char> feature_path(BasicImage::kPathMax + 8);
  // Names that are no photo on disk: a line each would only say "No such
  // file"; one line counts them.
  int missing = 0;
  std::string first_missing;
  // The photo each path stands for; empty for a path that names none.
  std::vector<std::string> photos(paths.size());
  // A path without an extension stays empty and is skipped.
  for (size_t i = 0; i < paths.size(); ++i) {
    const char* ext = GlobalUtil::GetFileEXT(paths[i].c_str(), 5);
    if (ext == nullptr) continue;
    photos[i] = paths[i];
    // A feature file stands for the photo of the same name.
    if (strcmp(ext, "sift") == 0) photos[i].replace(photos[i].size() - 4, 4, "jpg");
  }
  // The scope lives through the whole loop, so every AddNewImage call below sees the one-title
  // groups of all these paths.
  const OneTitleScope one_title(*this, photos);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (photos[i].empty()) continue;
    copy.assign(photos[i].begin(), photos[i].end());
    copy.push_back(0);
    // The size includes the terminating zero; longer paths are skipped.
    if (copy.size() > size_t(BasicImage::kPathMax)) continue;
    if (!image_list[0]->FillSiftPath(copy.data(), feature_path.data())) continue;
    const int k = FindImageByPath(copy.data());
    // A photo already loaded becomes the current image instead of being added again.
    if (k >= 0) {
      SetCurrentImage(k);
      continue;
    }
    struct stat info;
    // Only a missing file or folder counts as missing; other stat failures still reach
    // AddNewImage.
    if (stat(copy.data(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      if (missing++ == 0) first_missing = copy.data();
      continue;
    }
    // "%d: " goes before the photo's report, and not before the error line
    // of a photo that cannot be read.
    BasicImage::SetReportNumber(static_cast<int>(i));
    // A defer of 0 falls back to image_add_mode.
    AddNewImage(copy.data(), feature_path.data(), defer ? defer : image_add_mode);
    BasicImage::SetReportNumber(-1);
  }
  if (missing > 0) {
    GlobalTasks::GlobalPrintFormated("WARNING: %d of the %d photos named do not exist and are left out (first: %s)\r\n",
                                     missing, static_cast<int>(paths.size()), first_missing.c_str());
  }
  SignalPaintScene();
  // Pixels are loaded once for the whole batch, after every photo is added.
  if (image_add_mode && defer == 0) LoadDelayedPixels();
  return getMatchSizeMB();
}

int NViewMatcher::AddPhotoPath(int defer) {
  std::vector<std::string> files;
  // Photos in the current folder are added in sorted name order.
  GlobalUtil::GetFileList(".", GlobalUtil::szPhotoExt, files);
  std::sort(files.begin(), files.end());
  return AddMultiplePhoto(files, defer);
}

int NViewMatcher::AddNullImage(const char* name, double focal) {
  int r = -1;
  // Only slots 0 and 1 are checked for reuse; any other free slot is not taken here.
  if (!image_list.empty() && IsSlotFree(image_list[0]))
    r = 0;
  else if (image_count() > 1 && IsSlotFree(image_list[1]))
    r = 1;
  const int old_current = current_image;
  const bool reused = r >= 0;
  if (!reused) r = NewSlotFromPaths(nullptr, nullptr, 0);
  SetNullImage(r, name, focal);
  if (!reused) {
    current_pair_first = old_current;
    current_pair_second = r;
  } else if (r != current_pair_second) {
    const int s2 = current_pair_second;
    current_pair_first = std::min(s2, r);
    current_pair_second = std::max(s2, r);
  }
  current_image = r;
  return r;
}

void NViewMatcher::SetNullImage(int slot, const char* name, double focal) {
  // Only a free slot in range is named; the call is ignored otherwise.
  if (slot < 0 || slot >= image_count() || !IsSlotFree(image_list[slot])) return;
  // Above a focal of 2048, the size grows with the square root of the focal. A focal of 1000 gives
  // about 800×600; a focal of 8192 gives s = 0.5 and about 3276×2457.
  const double s = focal > 2048 ? std::sqrt(2048 / focal) : 1.0;
  // The focal length may come from a damaged model file: absurd sizes are
  // clamped so the conversion stays defined.
  auto side = [](double v) {
    // Sizes are clamped to ±2^24 and NaN becomes 0 before the cast to int.
    const double limit = 1 << 24;
    return std::isnan(v) ? 0 : static_cast<int>(std::max(-limit, std::min(limit, v)));
  };
  const int width = side(0.8 * focal * s);
  const int height = side(0.6000000238418579 * focal * s);
  BasicImage* photo = image_list[slot];
  // Named and sized in one step: a painter or a photo worker never sees the
  // slot named without its size.
  photo->SetVirtualCamera(name, static_cast<float>(focal), width, height);
  photo->index = slot;
  if (static_cast<int>(image_model_count.size()) <= slot) image_model_count.resize(slot + 1, 0);
  image_model_count[slot] = 0;
}

// ---- Finding photos

int NViewMatcher::FindImageByTitle(const char* title) {
  // Exact title match; the first matching slot wins, and -1 is returned when none matches.
  for (int k = 0; k < image_count(); ++k) {
    if (image_list[k] && strcmp(image_list[k]->title, title) == 0) return k;
  }
  return -1;
}

int NViewMatcher::FindImageByPartialTitle(const char* text) {
  for (int k = 0; k < image_count(); ++k) {
    // Substring match on the title; the first slot containing the text wins.
    if (image_list[k] && strstr(image_list[k]->title, text)) return k;
  }
  return -1;
}

int NViewMatcher::FindImageByPath(const char* path) {
  std::vector<char> title(BasicImage::kPathMax);
  GlobalUtil::GetFileTitle(path, title.data());
  std::vector<char> full(BasicImage::kPathMax + 8);
  // Paths are resolved through the photo in slot 0, so the image list must not be empty.
  const char* resolved = image_list[0]->FillPhotoPath(path, full.data());
  for (int k = 0; k < image_count(); ++k) {
    BasicImage* photo = image_list[k];
    if (!photo || strcmp(photo->title, title.data()) != 0) continue;
    // With titles as identifiers, a title match alone is enough; otherwise the resolved path must
    // match too, and a path that does not resolve finds nothing.
    if (file_title_as_identifier) return k;
    if (resolved && photo->CompareFilePath(resolved)) return k;
  }
  return -1;
}

int NViewMatcher::FindImageByRelativePath(const char* path) {
  std::vector<char> full(BasicImage::kPathMax + 8);
  const char* resolved = image_list[0]->FillPhotoPath(path, full.data());
  // A path that does not resolve finds nothing.
  if (!resolved) return -1;
  for (int k = 0; k < image_count(); ++k) {
    if (image_list[k] && image_list[k]->CompareFilePath(resolved)) return k;
  }
  return -1;
}

int NViewMatcher::GetValidImageNum() {
  int n = 0;
  // Counts the slots that are not free.
  for (const BasicImage* photo : image_list) n += IsValidPhoto(photo);
  return n;
}

// ---- Removing photos

void NViewMatcher::ClearPhotoSlot(int slot) {
  BasicImage* photo = image_list[slot];
  photo->ResetBasicImage();
  // The slot is reset to a guessed focal of 1500.
  photo->focal_state = PhotoINFO::FOCAL_GUESSED;
  photo->focal_length = 1500;
  photo->color_state = 0;
  // A slot beyond the pair matrix has no matchers to clear.
  if (slot >= pair_matrix.size) return;
  const int n = std::min(image_count(), pair_matrix.size);
  for (int j = 0; j < n; ++j) {
    TwoViewMatcher* m = GetMatcher(slot, j);
    if (m) ClearMatcher(m);
  }
}

int NViewMatcher::RemoveImage(int slot, int all_models, int model) {
  // Free or out-of-range slots return 0 without taking the lock or refreshing the mask.
  if (slot < 0 || slot >= image_count() || !IsValidPhoto(image_list[slot])) return 0;
  DataLock lock(this);
  int removed = 0;
  if (all_models) {
    // Models are searched only when the photo's count is at least 1.
    if (image_list[slot]->count >= 1) {
      for (ModelNV* m : model_list) {
        if (!m->HaveFrame(slot)) continue;
        m->RemoveFrameResultEX(slot);
        m->projection_count = m->CountProjections();
      }
    }
    // The slot may take another photo: its pictures go with this one.
    ReleaseGLObjects(gl_context, image_list[slot]);
    ClearPhotoSlot(slot);
    removed = 1;
  } else if (model >= 0 && model < static_cast<int>(model_list.size())) {
    ModelNV* m = model_list[model];
    if (m->HaveFrame(slot)) {
      // A model left with one camera is reset whole: both cameras went.
      const int before = m->camera_count();
      m->RemoveFrameResultEX(slot);
      // The removal leaves the count as it was; the model information reports it.
      m->projection_count = m->CountProjections();
      m->UpdateBoundingBox(false);
      // The result counts cameras lost, not slots, so it can exceed 1.
      removed = before - m->camera_count();
    }
  }
  // The modelled-image mask is rebuilt after every removal attempt on a valid slot.
  GetModeldImageMask();
  return removed;
}

void NViewMatcher::DeletePhotoNotUsed(const std::vector<int>& used) {
  // Slots beyond the end of used are kept.
  const int n = std::min(image_count(), static_cast<int>(used.size()));
  int removed = 0;
  for (int k = 0; k < n; ++k) {
    if (used[k] != 0 || !IsValidPhoto(image_list[k])) continue;
    RemoveImage(k, 1, -1);
    ++removed;
  }
  if (removed == 0) return;
  GlobalTasks::GlobalPrintFormated("%d images deleted\r\n", removed);
  // The spanning forest's matrices are released, and valid_image_count is zeroed, only when some
  // photo was removed.
  spanning_forest.ReleaseMatrices();
  valid_image_count = 0;
}

void NViewMatcher::RemoveIsolateImages() {
  const int n = std::min(image_count(), pair_matrix.size);
  for (int k = 0; k < n; ++k) {
    if (!IsValidPhoto(image_list[k])) continue;
    int best = 0;
    // best is the largest match count (NF) against any other slot. For example, with a minimum of
    // 20 and a best of 15, the photo is removed.
    for (int j = 0; j < n; ++j) {
      const TwoViewMatcher* m = (j == k) ? nullptr : GetMatcher(k, j);
      if (m && m->NF > best) best = m->NF;
    }
    if (best < param_pair_inlier_num_min) RemoveImage(k, 1, -1);
  }
}

void NViewMatcher::RemoveMatchImages() {
  for (int k = 0; k < image_count() && k < static_cast<int>(image_model_count.size()); ++k) {
    // Photos that are in at least one model are removed.
    if (image_model_count[k] > 0) RemoveImage(k, 1, -1);
  }
  SignalPaintScene();
}

void NViewMatcher::RemoveUnmatchImages() {
  for (int k = 0; k < image_count(); ++k) {
    // Slots beyond the count array count as in no model and are removed; free slots pass through
    // RemoveImage unchanged.
    const int c = k < static_cast<int>(image_model_count.size()) ? image_model_count[k] : 0;
    if (c == 0) RemoveImage(k, 1, -1);
  }
}

int NViewMatcher::DeleteSelectedPhoto(int all_models, int use_selection) {
  const int index = current_model;
  ModelNV* model = model_list[current_model];
  const bool had_points = model->track_count >= 2;
  const int current = current_image;
  const bool selection = use_selection && !model->selected_images.empty();
  int removed = 0;
  if (selection) {
    // A copy of the selection is walked, and the selection is cleared only afterwards.
    const std::vector<int> selected = model->selected_images;
    for (int s : selected) removed += RemoveImage(s, all_models, current_model);
    model->SetImageSelection(nullptr);
  } else {
    removed = RemoveImage(current_image, all_models, current_model);
    if (!model->selected_images.empty())
      SetCurrentImage(model->selected_images.back());
    else
      current_image = current_pair_first + current_pair_second - current_image;
  }
  if (removed > 0 && all_models) {
    GlobalTasks::GlobalPrintFormated("%d %s deleted from the workspace\r\n", removed, removed == 1 ? "photo" : "photos");
  } else if (removed > 0) {
    GlobalTasks::GlobalPrintFormated("%d %s removed from model #%d\r\n", removed, removed == 1 ? "camera" : "cameras",
                                     index);
  } else if (selection) {
    GlobalTasks::GlobalPrintFormated("ERROR: none of the selected cameras could be removed from model #%d\r\n", index);
  } else if (current < 0 || current >= image_count() || !IsValidPhoto(image_list[current])) {
    GlobalTasks::GlobalPrintFormated("ERROR: there is no current photo to delete; nothing was deleted\r\n");
  } else if (!all_models) {
    GlobalTasks::GlobalPrintFormated("ERROR: the current photo %s is no camera of model #%d; nothing was removed\r\n",
                                     image_list[current]->title, index);
  }
  // A model left with fewer than two tracks is deleted; the message appears only if it had points
  // before.
  if (model->track_count < 2) {
    DeleteModelNV(current_model);
    if (had_points) GlobalTasks::GlobalPrintFormated("Model #%d has no points left and is deleted\r\n", index);
  }
  SignalPaintScene();
  return removed;
}

// ---- Pixels, textures and thumbnails

void NViewMatcher::LoadDelayedPixels() {
  const int slots = image_count();
  if (param_less_visualization_data) {
    GlobalTasks::GlobalPrintFormated(
        "**************************************\r\n"
        "Pixel data is not loaded in this mode. To \r\n"
        "manually update point color after reconstruction, \r\n"
        "    [SfM->More Functions->Update Point Color]\r\n"
        "To manually update all the image thumbnails,  \r\n"
        "    [SfM->More Functions->Update Thumbnails]\r\n"
        "**************************************\r\n");
  } else {
    // With a view context and more valid photos than the budget, only a budget's worth of photos
    // is marked to load visual data.
    if (gl_context && param_visual_data_budget < GetValidImageNum()) {
      if (!GlobalTasks::__TerminateFlag)
        GlobalTasks::GlobalPrintFormated(
            "**************************************\r\n"
            "More than %d images loaded. Some pixel data and\r\n"
            "thumbnails will be skipped to save graphic memory!\r\n"
            "To manually update point color after reconstruction, \r\n"
            "    [SfM->More Functions->Update Point Color]\r\n"
            "To manually update all the image thumbnails,  \r\n"
            "    [SfM->More Functions->Update Thumbnails]\r\n"
            "**************************************\r\n",
            param_visual_data_budget);
      // The views set load_visual and make GL objects in their frames.
      DataLock lock(this);
      int counted = 0;
      // Photos that already hold GL objects, or whose pixels are unchanged, use up budget; every
      // other photo is unmarked first.
      for (BasicImage* photo : image_list) {
        if (!photo) continue;
        if (HasGLObjects(photo)) {
          ++counted;
        } else {
          photo->load_visual = 0;
          counted += PixelsChanged(photo) == 0;
        }
      }
      // Random picks among the photos still waiting; there are always more of
      // them than the budget leaves room for.
      while (counted < param_visual_data_budget && slots > 0) {
        BasicImage* photo = image_list[rand() % slots];
        if (photo && photo->load_visual == 0 && PixelsChanged(photo)) {
          photo->load_visual = 1;
          ++counted;
        }
      }
    }
    if (gl_context && slots >= 31 && !GlobalTasks::__TerminateFlag)
      GlobalTasks::GlobalPrintFormated(
          "**************************************\r\n"
          "Change the number of pixel-loaded images by \r\n"
          "modifying param_visual_data_budget in nv.ini\r\n"
          "Use the PAUSE button to skip the pixel loading\r\n"
          "**************************************\r\n");
    GlobalTasks::GlobalPrintFormated("Loading image pixel data ...");
    const long start = _clock();
    // The decoder's warnings wait for the end of the progress line; the
    // silence is for the photos' reports.
    std::string warnings;
    BitmapRGBI::KeepReadWarnings(&warnings);
    // __bSilent is a counter, so this nests with other silent sections and is undone after the
    // loop.
    ++GlobalTasks::__bSilent;
    int loaded = 0;
    // The terminate flag stops loading between photos.
    for (int k = 0; k < slots && !GlobalTasks::__TerminateFlag; ++k) {
      BasicImage* photo = image_list[k];
      if (!photo || !PixelsChanged(photo)) continue;
      photo->UpdateVisualData();
      int visual;
      {
        DataLock lock(this);
        // load_visual is read under the data lock, because views may set it.
        visual = photo->load_visual;
      }
      if (visual) {
        ++loaded;
        // The scene repaints after the 9th, 19th and every further 10th loaded photo.
        if (loaded % 10 == 9) SignalPaintScene();
      }
    }
    --GlobalTasks::__bSilent;
    BitmapRGBI::KeepReadWarnings(nullptr);
    GlobalTasks::GlobalPrintFormated("done in %.0fs\r\n", (_clock() - start) * 1e-6);
    if (!warnings.empty()) GlobalTasks::GlobalPrintSTR(warnings.c_str());
  }
  // Every photo's changed flag is cleared, and load_visual is dropped where no GL objects were
  // made, so the next call loads only photos changed since.
  DataLock lock(this);
  for (BasicImage* photo : image_list) {
    if (!photo) continue;
    {
      BasicImage::PhotoLock pixels(*photo);
      photo->BitmapRGBI::changed = 0;
    }
    if (!HasGLObjects(photo)) photo->load_visual = 0;
  }
}

void NViewMatcher::UpdatePhotoThumbnails() {
  for (BasicImage* photo : image_list) {
    if (!photo) continue;
    // The lock is taken per photo, not across the whole loop.
    DataLock lock(this);
    photo->load_visual = 1;
    if (__ViewHooks) __ViewHooks->AssertThumbnail(*photo, 1);
  }
}

void NViewMatcher::FinishFrame() {
  for (int a = 0; a < image_count(); ++a) {
    BasicImage* photo = image_list[a];
    if (!photo) continue;
    // Pixels drawn in state 2 are released, except for the current pair's photos.
    if (photo->undistorted_drawn == 2 && a != current_pair_first && a != current_pair_second)
      photo->SafeReleasePixelData();
    if (photo->undistorted_drawn == 0) continue;
    photo->undistorted_drawn = 0;
    auto it = std::find(painted_images.begin(), painted_images.end(), a);
    if (it != painted_images.end()) painted_images.erase(it);
    // Each photo drawn this frame moves to the front of painted_images, which is ordered from most
    // recently painted.
    painted_images.insert(painted_images.begin(), a);
  }
  if (static_cast<int>(painted_images.size()) <= kPaintedKeep) return;
  // Past the kept entries, textures are released and the list is cut. With 12 entries, the photos
  // at positions 10 and 11 lose their textures.
  for (size_t k = kPaintedKeep; k < painted_images.size(); ++k) {
    const int a = painted_images[k];
    if (a >= 0 && a < image_count() && image_list[a] && __ViewHooks)
      __ViewHooks->ReleaseFullPaintTexList(*image_list[a]);
  }
  painted_images.resize(kPaintedKeep);
}

// ---- Image lists for views and exports

void NViewMatcher::GetNVImageList(std::vector<BasicImage*>& out) {
  // In single-model view, the current model's cameras are listed in camera_list order, or all
  // valid photos if it has none. out is never cleared first.
  if (visual_param.single_model) {
    const ModelNV* model = model_list[current_model];
    if (!model->camera_list.empty()) {
      for (int image : model->camera_list) {
        if (image >= 0 && image < image_count()) out.push_back(image_list[image]);
      }
      return;
    }
    for (BasicImage* photo : image_list) {
      if (IsValidPhoto(photo)) out.push_back(photo);
    }
    return;
  }
  auto count_of = [this](int k) {
    return k < static_cast<int>(image_model_count.size()) ? image_model_count[k] : 0;
  };
  // Photos in at least one model come first, then the valid photos in none.
  for (int k = 0; k < image_count(); ++k) {
    if (IsValidPhoto(image_list[k]) && count_of(k) > 0) out.push_back(image_list[k]);
  }
  for (int k = 0; k < image_count(); ++k) {
    if (IsValidPhoto(image_list[k]) && count_of(k) < 1) out.push_back(image_list[k]);
  }
}

void NViewMatcher::GetFullImageList(std::vector<std::string>& out) {
  GetPhotoFileList(out);
  // CanTakePhoto keeps double quotes out of file names, so in the file-name part each '"' here
  // stands for a blank.
  for (std::string& name : out) std::replace(name.begin(), name.end(), ' ', '"');
}

void NViewMatcher::GetPhotoFileList(std::vector<std::string>& out) {
  out.clear();
  for (const BasicImage* photo : image_list) {
    // The name is the photo's path, a dot and its extension, for valid slots only.
    if (IsValidPhoto(photo)) out.push_back(std::string(photo->path) + "." + photo->extension);
  }
}

void NViewMatcher::GetNarrowViewImageList(std::vector<BasicImage*>& out) {
  const ModelNV* model = model_list[current_model];
  for (int image = 0; image < image_count(); ++image) {
    if (!model->HaveFrame(image)) continue;
    const BasicImage* photo = image_list[image];
    const int larger = std::max(photo->PhotoINFO::width, photo->PhotoINFO::height);
    // A camera counts as narrow-view when its focal exceeds twice the photo's longer side; for a
    // 4000-pixel side, that means a focal above 8000.
    if (model->camera_matrices[image].focal > 2.0 * larger) out.push_back(image_list[image]);
  }
}
