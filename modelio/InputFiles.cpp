/*
 * Decides whether an output name leads to a file that a run reads, by device and inode rather than
 * by name. InputFiles gathers the inputs through Add and AddPhotosOf. Find indexes their ids
 * lazily, and Refuse turns a hit into the ERROR line. The SparesThePhotoFiles overloads stop at
 * the first output that would replace a photo, feature or match file.
 */
#include "modelio/InputFiles.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace {

bool IdOf(const std::string& path, std::pair<dev_t, ino_t>* id) {
  struct stat st;
  // An empty name, or one with nothing there, has no id and so never matches; stat follows links,
  // so a link finds its target.
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  *id = std::make_pair(st.st_dev, st.st_ino);
  return true;
}

std::string RealPath(const std::string& path) {
  std::vector<char> real(GlobalUtil::kPathMax);
  return realpath(path.c_str(), real.data()) ? std::string(real.data()) : std::string();
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  std::pair<dev_t, ino_t> first, second;
  return IdOf(a, &first) && IdOf(b, &second) && first == second;
}

void InputFiles::Add(const std::string& name, const std::string& what) { files_.push_back({name, what}); }

void InputFiles::AddPhotosOf(NViewMatcher& workspace) {
  std::vector<char> name(BasicImage::kPathMax + 16), features(BasicImage::kPathMax + 16);
  for (BasicImage* photo : workspace.image_list) {
    // Free slots, titles starting with '*' and photos without a full path are skipped; a photo
    // whose feature path cannot be formed still adds its match file.
    if (NViewMatcher::IsSlotFree(photo) || photo->title[0] == '*' || !photo->GetFullPhotoPath(name.data())) continue;
    Add(name.data(), "the photo");
    if (photo->FillSiftPath(name.data(), features.data())) Add(features.data(), "the feature file");
    Add(photo->GetMatchFilePath() + ".mat", "the match file");
  }
}

const InputFiles::File* InputFiles::Find(const std::string& written) const {
  std::pair<dev_t, ino_t> id;
  // Returns before any indexing when nothing is there, so a run whose outputs are all new never
  // stats its inputs.
  if (!IdOf(written, &id)) return nullptr;
  // indexed_ carries over between calls, so each input is stat'ed once, and files added after an
  // earlier Find are indexed by the next one.
  for (; indexed_ < files_.size(); ++indexed_) {
    std::pair<dev_t, ino_t> input;
    // The first file of an id names it: a run's own inputs come before the
    // photos they list.
    if (IdOf(files_[indexed_].name, &input)) ids_.emplace(input, indexed_);
  }
  const auto found = ids_.find(id);
  return found == ids_.end() ? nullptr : &files_[found->second];
}

const InputFiles::File* InputFiles::FindInside(const std::string& folder) const {
  const std::string root = RealPath(folder);
  if (root.empty()) return nullptr;
  // The added separator keeps a sibling such as /a/bc from counting as inside /a/b; the root
  // already ends in one.
  const std::string inside = root == "/" ? root : root + "/";
  for (const File& file : files_) {
    const std::string real = RealPath(file.name);
    if (!real.empty() && real.compare(0, inside.size(), inside) == 0) return &file;
  }
  return nullptr;
}

int InputFiles::Refuse(const std::string& written, const char* as, const char* whose, const char* then) const {
  const File* file = Find(written);
  if (file == nullptr) return 0;
  GlobalTasks::GlobalPrintFormated("ERROR: %s%s is %s %s of %s: %s\r\n", as, written.c_str(), file->what.c_str(),
                                   file->name.c_str(), whose, then);
  return 1;
}

int SparesThePhotoFiles(const InputFiles& photos, const std::vector<WrittenFile>& files) {
  for (const WrittenFile& file : files) {
    if (photos.Refuse(file.name, file.as, "the workspace", "nothing was written; name another file")) return 0;
  }
  return 1;
}

int SparesThePhotoFiles(NViewMatcher& workspace, const std::vector<WrittenFile>& files) {
  InputFiles photos;
  photos.AddPhotosOf(workspace);
  return SparesThePhotoFiles(photos, files);
}

int SparesThePhotoFiles(NViewMatcher& workspace, const std::string& written, const char* as) {
  return SparesThePhotoFiles(workspace, {{written, as}});
}
