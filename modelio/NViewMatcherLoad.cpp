// Reading model files, image lists, photos and Bundler files into the
// workspace; pruning it to a file's photos; writing image lists.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "matching/PhotoThread.h"
#include "modelio/ModelFileText.h"

namespace {

std::string AbsolutePath(const char* path) {
  std::vector<char> full(GlobalUtil::kPathMax + 8);
  if (strlen(path) >= size_t(GlobalUtil::kPathMax)) return path;
  strcpy(full.data(), path);
  GlobalUtil::GetFullFilePath(full.data());
  return full.data();
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

using korv_modelio::ResolvePathWord;
using korv_modelio::ResolvePhotoWord;

// A file that names none of the photos: a pruning would empty the workspace.
// A damaged one (said above) would take the photos named after the damage.
void NamesNone(const std::string& path, int say, int damaged = 0) {
  if (say && damaged) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is damaged: nothing was deleted\r\n", path.c_str());
  } else if (say) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s names none of the workspace's photos: nothing was deleted\r\n",
                                     path.c_str());
  }
}

bool SameExtension(const char* ext, const char* kind) { return ext && strcasecmp(ext, kind) == 0; }

// The kinds of file the reader takes in. Any other file (a PLY or an .aln
// of the save command, say) would read as nothing.
bool ReadableKind(const char* ext) {
  return SameExtension(ext, "nvm") || SameExtension(ext, "txt") || SameExtension(ext, "jpg") ||
         SameExtension(ext, "out");
}

// A file the reader can take: one of its kinds, not a folder, readable and
// not empty. Otherwise an ERROR line says why, and 0.
int CheckInputFile(const std::string& full, bool track_file = false) {
  const char* ext = GlobalUtil::GetFileEXT(full.c_str());
  struct stat info;
  if (stat(full.c_str(), &info) != 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: cannot open %s: %s\r\n", full.c_str(), strerror(errno));
    return 0;
  }
  if (S_ISDIR(info.st_mode)) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is a folder, not a model file or an image list\r\n", full.c_str());
    return 0;
  }
  if (!track_file && !ReadableKind(ext)) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: %s is not a model file, an image list or a photo (nvm, out, txt or jpg); nothing was loaded\r\n",
        full.c_str());
    return 0;
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    GlobalTasks::GlobalPrintFormated("ERROR: cannot open %s: %s\r\n", full.c_str(), strerror(errno));
    return 0;
  }
  if (info.st_size == 0 && !SameExtension(ext, "jpg")) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is empty; nothing was loaded\r\n", full.c_str());
    return 0;
  }
  return 1;
}

// An image list gives something to load only when one photo it names is
// there: the others become cameras without photos.
int ListNamesAPhoto(const std::string& full) {
  std::ifstream in(full, std::ios::binary);
  const std::string folder = FolderOf(full);
  std::vector<char> name;
  std::string word, first;
  long long named = 0;
  while (in >> word) {
    ++named;
    struct stat info;
    if (!ResolvePathWord(word, folder, name)) continue;
    if (stat(name.data(), &info) == 0 && S_ISREG(info.st_mode)) return 1;
    if (first.empty()) first = name.data();
  }
  if (named == 0)
    GlobalTasks::GlobalPrintFormated("ERROR: %s names no photo; nothing was loaded\r\n", full.c_str());
  else
    GlobalTasks::GlobalPrintFormated("ERROR: none of the %lld photos named by %s exists (first: %s); nothing was "
                                     "loaded\r\n", named, full.c_str(), first.c_str());
  return 0;
}

bool BeginsAsJpeg(const std::string& path) {
  unsigned char head[3] = {0, 0, 0};
  std::ifstream in(path, std::ios::binary);
  return in.read(reinterpret_cast<char*>(head), 3) && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// A photo is loaded with the photos of its folder: there must be one among
// them that reads as a photo.
int FolderHoldsAPhoto(const std::string& full) {
  const std::string folder = FolderOf(full);
  std::vector<std::string> files;
  GlobalUtil::GetFileList(folder.empty() ? "." : folder.c_str(), GlobalUtil::szPhotoExt, files);
  files.push_back(full);
  for (const std::string& path : files) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) continue;
    if (BeginsAsJpeg(path) || !SameExtension(GlobalUtil::GetFileEXT(path.c_str()), "jpg")) return 1;
  }
  GlobalTasks::GlobalPrintFormated("ERROR: neither %s nor another photo of its folder can be read; nothing was loaded\r\n",
                                   full.c_str());
  return 0;
}

// What a file must give before a load may cost the workspace anything.
int GivesSomething(const std::string& full) {
  const char* ext = GlobalUtil::GetFileEXT(full.c_str());
  if (SameExtension(ext, "txt")) return ListNamesAPhoto(full);
  if (SameExtension(ext, "jpg")) return FolderHoldsAPhoto(full);
  return 1;
}

// Head of a Bundler file: the comment lines (the last one names the layout)
// and the camera count; the rest is checked and the stream left after the
// count. 1 when the file gives something to load.
int ReadBundlerHead(std::istream& in, const std::string& full, int& newer, long long& cameras) {
  std::string line, last;
  while (in.peek() == '#' || in.peek() == '\n' || in.peek() == '\r') {
    std::getline(in, line);
    last = line;
  }
  newer = last.find("v0.5") != std::string::npos;
  const long long size = korv_modelio::RemainingBytes(in);
  if (!(in >> cameras) || cameras < 0 || cameras > size / 2) {
    GlobalTasks::GlobalPrintFormated("ERROR: Bundler: bad camera count in %s\r\n", full.c_str());
    return 0;
  }
  const std::streampos body = in.tellg();
  const int usable = NViewMatcher::ModelNV::CheckBundlerOut(in, newer, static_cast<int>(cameras));
  in.clear();
  in.seekg(body);
  return usable;
}

// The photos of a Bundler file's cameras. Camera i is photo slot i, so they
// come from the image list beside the file ("list.txt", one photo a line in
// camera order, as a dense export folder holds it; a line may go on after
// the photo's name, as Bundler's own lists do), into a workspace without
// photos, whose slots then follow the list. A photo that cannot be taken in
// keeps its slot as a camera-only photo. Returns the photos taken in.
int AddBundlerPhotos(NViewMatcher& ws, const std::string& full, const std::string& folder, long long cameras) {
  const std::string list_path = folder + "list.txt";
  std::ifstream list(list_path, std::ios::binary);
  if (!list) {
    GlobalTasks::GlobalPrintFormated("WARNING: no photo list %s: the cameras of %s are loaded without photos\r\n",
                                     list_path.c_str(), full.c_str());
    return 0;
  }
  std::vector<char> name, feature(BasicImage::kPathMax + 16);
  // The first word of each line, one a camera; an empty name for a word
  // that names no photo.
  std::vector<std::string> photos, features;
  for (std::string line; static_cast<long long>(photos.size()) < cameras && std::getline(list, line);) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    const int named = ResolvePhotoWord(*ws.image_list[0], word, folder, name, feature);
    photos.push_back(named ? name.data() : "");
    features.push_back(named ? feature.data() : "");
  }
  const NViewMatcher::OneTitleScope one_title(ws, photos);
  int loaded = 0;
  korv_modelio::MissingPhotos missing;
  for (size_t p = 0; p < photos.size(); ++p) {
    const char* path = photos[p].c_str();
    if (photos[p].empty() || ws.FindImageByPath(path) >= 0) {
      ws.AddNullImage(("*" + std::to_string(p) + ".jpg").c_str(), 1500.0);
      continue;
    }
    const int gone = missing.Check(path);
    if (!ws.CanTakePhoto(path, korv_modelio::kCameraKept)) {
      ws.AddNullImage(path, 1500.0);
      continue;
    }
    BasicImage::SetQuietWhenMissing(1);
    const int slot = ws.AddNewImage(path, features[p].c_str(), 1);
    BasicImage::SetQuietWhenMissing(0);
    if (NViewMatcher::IsSlotFree(ws.image_list[slot])) {
      if (!gone) missing.NotRead(path);
      ws.SetNullImage(slot, path, 1500.0);
    } else {
      ++loaded;
    }
  }
  missing.Report(list_path, "their cameras are kept without photos", false);
  if (loaded < cameras) {
    GlobalTasks::GlobalPrintFormated("WARNING: %lld of the %lld cameras of %s have no photo in %s\r\n",
                                     cameras - loaded, cameras, full.c_str(), list_path.c_str());
  }
  return loaded;
}

}  // namespace

void NViewMatcher::AddNVMatch(const char* path) {
  if (path == nullptr) return;
  const std::string full = AbsolutePath(path);
  const std::string folder = FolderOf(full);
  const char* ext = GlobalUtil::GetFileEXT(full.c_str());
  last_file_damaged = 0;
  if (!CheckInputFile(full) || !GivesSomething(full)) return;
  std::ifstream in(full, std::ios::binary);
  in.imbue(std::locale::classic());
  // Relative paths inside the file are resolved against its folder
  // explicitly; the working directory follows for the photo-folder listing
  // and for callers that expect it there.
  if (!folder.empty() && chdir(folder.c_str()) != 0)
    GlobalTasks::GlobalPrintFormated("WARNING: cannot enter %s\r\n", folder.c_str());
  GlobalTasks::GlobalPrintFormated("Load %s...\r\n", GlobalUtil::GetFileName(full.c_str()));
  PauseWhenAsked(std::string("load ") + GlobalUtil::GetFileName(full.c_str()));

  std::vector<int> done(image_count(), 0);
  if (match_records_off == 0) {
    match_records_off = 2;
    for (int k = 0; k < image_count(); ++k) {
      const BasicImage* p = image_list[k];
      done[k] = IsValidPhoto(p) && p->title[0] != '*';
    }
  }

  int loaded = 0;
  last_file_damaged = 0;
  std::vector<char> name, feature(BasicImage::kPathMax + 16);
  if (SameExtension(ext, "nvm")) {
    const int read = in ? ReadNVMFile(in, full.c_str(), loaded) : -1;
    if (read < 0) {
      if (match_records_off == 2) match_records_off = 0;
      return;
    }
    last_file_damaged = read == 2;
  } else if (SameExtension(ext, "txt")) {
    std::vector<std::string> photos, features;
    for (std::string word; in >> word;) {
      if (!ResolvePhotoWord(*image_list[0], word, folder, name, feature)) {
        GlobalTasks::GlobalPrintFormated("ERROR: path too long in %s\r\n", full.c_str());
        continue;
      }
      photos.push_back(name.data());
      features.push_back(feature.data());
    }
    const OneTitleScope one_title(*this, photos);
    korv_modelio::MissingPhotos missing;
    for (size_t k = 0; k < photos.size(); ++k) {
      const char* photo = photos[k].c_str();
      if (FindImageByPath(photo) >= 0) continue;
      const int gone = missing.Check(photo);
      BasicImage::SetQuietWhenMissing(1);
      const int slot = CanTakePhoto(photo, korv_modelio::kSlotKept) ? AddNewImage(photo, features[k].c_str(), 1) : -1;
      BasicImage::SetQuietWhenMissing(0);
      // A photo refused (its line says why) or unreadable keeps its slot,
      // as a model's or a Bundler file's does: the slots follow the list.
      if (slot < 0) {
        AddNullImage(photo, 1500.0);
      } else if (IsSlotFree(image_list[slot])) {
        if (!gone) missing.NotRead(photo);
        AddNullImage(photo, 1500.0);
      } else {
        ++loaded;
      }
    }
    missing.Report(full, "they are kept as empty photos, without pixels or features", true);
    visual_param.image_list_changed = 1;
    SignalPaintScene();
  } else if (SameExtension(ext, "jpg")) {
    const int before = GetValidImageNum();
    std::vector<char> sift(full.begin(), full.end());
    sift.resize(BasicImage::kPathMax + 16, 0);
    // The photo comes before its folder: a photo of its title there must
    // still leave both out.
    std::vector<std::string> photos{full};
    GlobalUtil::GetFileList(".", GlobalUtil::szPhotoExt, photos);
    const OneTitleScope one_title(*this, photos);
    // Opening the same photo again must not add it twice.
    if (in && FindImageByPath(full.c_str()) < 0 && GlobalUtil::ReplaceEXT(sift.data(), "sift"))
      AddNewImage(full.c_str(), sift.data(), 1);
    AddPhotoPath(1);
    loaded = GetValidImageNum() - before;
    visual_param.image_list_changed = 1;
    SignalPaintScene();
  } else if (SameExtension(ext, "out") && in) {
    int newer = 0;
    long long cameras = 0;
    if (!ReadBundlerHead(in, full, newer, cameras)) {
      if (match_records_off == 2) match_records_off = 0;
      return;
    }
    if (GetValidImageNum() == 0 && image_count() <= 2) loaded = AddBundlerPhotos(*this, full, folder, cameras);
    // Each virtual photo gets a name of its own, so that a model file
    // written from them names its cameras apart and reads back.
    for (int k = GetValidImageNum(); GetValidImageNum() < cameras; ++k) {
      const std::string virtual_name = "*" + std::to_string(k) + ".jpg";
      if (FindImageByPath(virtual_name.c_str()) < 0) AddNullImage(virtual_name.c_str(), 1500.0);
    }
    model_list[0]->LoadBundlerOut(in, newer, static_cast<int>(cameras));
    GetModeldImageMask();
    visual_param.image_list_changed = 1;
    SignalPaintScene();
  }

  GlobalTasks::GlobalPrintFormated("# images loaded:\t%d\r\n", loaded);
  LoadDelayedPixels();

  if (match_records_off == 2) {
    match_records_off = 0;
    done.resize(image_count(), 0);
    loading_image = -1;
    const long start = _clock();
    GlobalTasks::GlobalPrintFormated("Loading matching records ...");
    // Each photo's load writes only its pairs with lower slots and with
    // photos loaded before (done), so the workers never share a pair.
    std::unique_ptr<PhotoThread> pool;
    if (match_load_threads != 0 && image_count() > match_load_pool_slots) {
      const int cores = GlobalConfig::param_compute_core_num;
      pool.reset(new PhotoThread(cores <= 1 ? 2 : std::min(cores, 4)));
    }
    long long reported = loaded_match_records;
    const long long step = std::max<long long>(image_count(), 10000);
    for (int k = 0; k < image_count(); ++k) {
      if (done[k]) continue;
      loading_image = k;
      if (pool) {
        pool->LoadMatchRecords(this, k, done.data());
        continue;
      }
      LoadMatchRecord(k, 1, done.data());
      if (gl_context == nullptr && loaded_match_records - reported > step) {
        GlobalTasks::GlobalPrintFormated("<%d, %dK> ", k, loaded_match_records / 1000);
        fflush(stdout);
        reported = loaded_match_records;
      }
    }
    loading_image = -1;
    pool.reset();  // runs the queue to its end and joins the workers
    GlobalTasks::GlobalPrintFormated("done in %.0fs\r\n", (_clock() - start) * 1e-6);
  }
  getMatchSizeMB();
  EstimateSpatialExtent();
}

void NViewMatcher::LoadNVMatch(const char* path, int mode) {
  if (path == nullptr) return;
  nvm_path.clear();
  SetCalibrationString(nullptr);
  const char* ext = GlobalUtil::GetFileEXT(path);
  if (ext && (strcmp(ext, "gcp") == 0 || strcmp(ext, "gcpx") == 0)) {
    LoadControlPoints(path);
    return;
  }
  if (SameExtension(ext, "out")) {
    // The workspace goes only for a file that gives something to load.
    const std::string full = AbsolutePath(path);
    if (!CheckInputFile(full)) return;
    std::ifstream in(full, std::ios::binary);
    in.imbue(std::locale::classic());
    int newer = 0;
    long long cameras = 0;
    if (!ReadBundlerHead(in, full, newer, cameras)) return;
    ResetNViewMatch();
    AddNVMatch(path);
    return;
  }
  if (ext && strcmp(ext, "ox") == 0) {
    if (CheckInputFile(AbsolutePath(path), true)) model_list[0]->LoadBundlerTrack(path);
    return;
  }
  if (strstr(path, ".nvm.cmvs/workspace.txt")) {
    ReloadDenseReconstruction(path);
    return;
  }
  if (mode == 0) {
    AddNVMatch(path);
    return;
  }
  const std::string full = AbsolutePath(path);
  // A file that gives nothing must not cost the models and photos in memory.
  if (!CheckInputFile(full)) return;
  if (SameExtension(ext, "nvm") && !CheckNVMFile(full.c_str())) return;
  if (!GivesSomething(full)) return;
  DeleteAllModelNV();
  DeletePhotoNotUsed(full.c_str());
  AddNVMatch(full.c_str());
  nvm_path = full;
}

void NViewMatcher::DeletePhotoNotUsed(const char* path, int keep_unless_named) {
  if (path == nullptr || GetValidImageNum() == 0) return;
  std::vector<int> keep(image_count(), 0);
  const std::string full = AbsolutePath(path);
  const std::string folder = FolderOf(full);
  // Every photo the file does not name goes: a file that names none by
  // mistake would empty the workspace.
  if (!CheckInputFile(full)) return;
  if (strstr(path, ".txt") && !ListNamesAPhoto(full)) return;
  std::ifstream in(full, std::ios::binary);
  in.imbue(std::locale::classic());
  std::vector<char> name;
  std::string word, line;
  auto mark = [&](const std::string& w) {
    if (!ResolvePathWord(w, folder, name)) return;
    const int k = FindImageByRelativePath(name.data());
    if (k >= 0 && k < static_cast<int>(keep.size())) keep[k] = 1;
  };
  auto skip_lines = [&](long long n) {
    for (long long k = 0; k < n && (in >> word); ++k) std::getline(in, line);
  };

  if (strstr(path, ".nvm")) {
    // The photos named after a damage would go for want of being read: a
    // pruning takes no file the reader calls damaged.
    if (keep_unless_named && NVMFileDamaged(full.c_str())) return NamesNone(full, keep_unless_named, 1);
    if (!(in >> word)) return NamesNone(full, keep_unless_named);
    int older = 1;
    long long cameras = 0;
    if (word == "NVM_V1" || word == "NVM_V2" || word == "NVM_V3") {
      std::getline(in, line);
      older = word != "NVM_V3";
      if (!(in >> cameras)) cameras = 0;
    } else {
      cameras = atoll(word.c_str());
    }
    if (cameras <= 0) return NamesNone(full, keep_unless_named);
    int cut = 0;  // the file ends inside a block
    while (cameras > 0 && in) {
      long long k = 0;
      for (; k < cameras && (in >> word); ++k) {
        mark(word);
        std::getline(in, line);
      }
      long long points = 0;
      if (k < cameras || !(in >> points)) {
        cut = 1;
        break;
      }
      skip_lines(points);
      if (!in) cut = 1;
      if (older && (in >> word)) skip_lines(points);
      if (!(in >> cameras)) break;
    }
    if (cut && keep_unless_named) {
      GlobalTasks::GlobalPrintFormated("ERROR: %s ends inside a model's camera or point lines\r\n", full.c_str());
      return NamesNone(full, keep_unless_named, 1);
    }
  } else if (strstr(path, ".txt")) {
    while (in >> word) mark(word);
  }
  if (keep_unless_named && std::find(keep.begin(), keep.end(), 1) == keep.end())
    return NamesNone(full, keep_unless_named);
  int unnamed = 0;
  for (int k = 0; k < image_count(); ++k) unnamed += keep[k] == 0 && IsValidPhoto(image_list[k]);
  if (keep_unless_named && unnamed == 0) {
    GlobalTasks::GlobalPrintFormated("%s names all %d photos of the workspace: none was deleted\r\n", full.c_str(),
                                     GetValidImageNum());
    return;
  }
  DeletePhotoNotUsed(keep);
}

int NViewMatcher::SaveImageList(const char* path, int current_model_only) {
  if (path == nullptr) return 0;
  const std::string full = AbsolutePath(path);
  std::vector<int> images;
  if (current_model_only) {
    const ModelNV* model = model_list[current_model];
    if (model->track_count > 1) images = model->camera_list;
  } else {
    for (int k = 0; k < image_count(); ++k) {
      if (IsValidPhoto(image_list[k])) images.push_back(k);
    }
  }
  std::string text;
  std::vector<char> photo(BasicImage::kPathMax);
  korv_modelio::NamesNotReadBack unread(full.c_str());
  for (int k : images) {
    if (!image_list[k]->GetFullPhotoPath(photo.data())) continue;
    unread.Check(*image_list[k]);
    text += korv_modelio::WrittenPhotoName(*image_list[k], full.c_str()) + "\n";
  }
  if (!GlobalUtil::WriteWholeFile(full.c_str(), text.data(), text.size())) return 0;
  unread.Report(full.c_str());
  return 1;
}
