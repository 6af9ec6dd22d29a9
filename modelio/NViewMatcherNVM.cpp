// The NVM model file: writer and reader.
//
// The reader takes the whole file in before it touches the workspace. A
// damaged file gives what was read before the damage: the models, cameras
// and points up to it.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <locale>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "modelio/ModelFileText.h"

using korv_modelio::AddNote;
using korv_modelio::FormNVMPlyName;
using korv_modelio::RemainingBytes;
using korv_modelio::SkipCommentLines;
using korv_modelio::kCameraKept;

namespace {

struct NvmMeasurement {
  int camera;
  int feature;
  float x, y;
};

struct NvmPoint {
  double X[3];
  int rgb[3];
  size_t first;  // into the block's measurements
  int count;
};

struct NvmPointBlock {
  std::vector<NvmPoint> points;
  std::vector<NvmMeasurement> measurements;
};

struct NvmCamera {
  std::string name;
  double f;
  double R[3][3];
  double c[3];
  double d1, d2;
};

struct NvmBlock {
  std::vector<NvmCamera> cameras;
  NvmPointBlock points;
};

struct NvmFile {
  int has_calibration = 0;
  std::string calibration;
  std::vector<NvmBlock> blocks;
  std::vector<int> ply_models;
  int damaged = 0;    // reading stopped early; the blocks hold what came before
  std::string notes;  // errors met, printed by the caller
};

// A count needs at least two bytes of the file per item.
bool CountFits(long long count, long long remaining) { return count >= 0 && count <= remaining / 2 + 1; }

// Whether the n values just read are of a usable size; notes the line of
// the first that is not.
bool UsableCoordinates(const double* v, int n, std::istream& in, std::string& notes) {
  for (int i = 0; i < n; ++i) {
    if (korv_modelio::UsableCoordinate(v[i])) continue;
    AddNote(notes, "ERROR: NVM: line %d: %g is too large a number (sizes up to %g are read)\r\n",
            korv_modelio::LineOfPosition(in), v[i], korv_modelio::kLargestCoordinate);
    return false;
  }
  return true;
}

// Point block: its count and point lines. 0 with an error noted when the
// block cannot be read whole; the points before the damage stay in it.
int ParsePointBlock(std::istream& in, long long size, NvmPointBlock& block, std::string& notes) {
  long long n = 0;
  if (!(in >> n)) {
    AddNote(notes, "ERROR: NVM: point count missing\r\n");
    return 0;
  }
  if (!CountFits(n, size)) {
    AddNote(notes, "ERROR: NVM: bad point count %lld\r\n", n);
    return 0;
  }
  int usable = 0;
  for (long long k = 0; k < n; ++k) {
    NvmPoint p;
    long long m = 0;
    in >> p.X[0] >> p.X[1] >> p.X[2] >> p.rgb[0] >> p.rgb[1] >> p.rgb[2] >> m;
    if (!in || !CountFits(m, size)) {
      AddNote(notes, "ERROR: unable to read file ... %d so far\r\n", usable + 1);
      return 0;
    }
    if (!UsableCoordinates(p.X, 3, in, notes)) return 0;
    p.first = block.measurements.size();
    p.count = static_cast<int>(m);
    for (long long j = 0; j < m; ++j) {
      NvmMeasurement e;
      in >> e.camera >> e.feature >> e.x >> e.y;
      if (!in) {
        AddNote(notes, "ERROR: unable to read file ... %d so far\r\n", usable + 1);
        block.measurements.resize(p.first);
        return 0;
      }
      block.measurements.push_back(e);
    }
    usable += m >= 2;
    block.points.push_back(p);
  }
  return 1;
}

// Camera lines. 0 with an error noted at the first line that cannot be
// taken; the cameras before it stay.
int ParseCameras(std::istream& in, long long count, int matrix_form, std::vector<NvmCamera>& cameras,
                 std::string& notes) {
  std::unordered_set<std::string> names;
  for (long long k = 0; k < count; ++k) {
    NvmCamera c;
    in >> c.name;
    double v[15];
    const int n = matrix_form ? 15 : 10;
    for (int i = 0; i < n && in; ++i) in >> v[i];
    if (!in || c.name.size() + 16 > size_t(BasicImage::kPathMax)) {
      AddNote(notes, "ERROR: NVM: unable to read camera %d\r\n", static_cast<int>(k));
      return 0;
    }
    c.f = v[0];
    if (matrix_form) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c.R[i][j] = v[1 + 3 * i + j];
      // c = -R^T T
      for (int i = 0; i < 3; ++i) c.c[i] = -(c.R[0][i] * v[10] + c.R[1][i] * v[11] + c.R[2][i] * v[12]);
      c.d1 = v[13];
      c.d2 = v[14];
    } else {
      RotationUtil::Quaternion2Matrix(v + 1, c.R);
      for (int i = 0; i < 3; ++i) c.c[i] = v[5 + i];
      c.d1 = v[8];
      c.d2 = v[9];
    }
    if (!UsableCoordinates(v, n, in, notes) || !UsableCoordinates(c.c, 3, in, notes)) return 0;
    if (!names.insert(c.name).second) {
      AddNote(notes, "ERROR: NVM: photo %s twice in one model\r\n", c.name.c_str());
      return 0;
    }
    cameras.push_back(c);
  }
  return 1;
}

// 1 read (file.damaged set when it stopped at damage), 0 not an NVM file
// (nothing said), -1 refused with a message.
int ParseNVMFile(std::istream& in, NvmFile& file) {
  const long long size = RemainingBytes(in);
  SkipCommentLines(in);
  std::string magic;
  if (!(in >> magic) || magic.compare(0, 6, "NVM_V3") != 0) return 0;
  int matrix_form = 0;
  if (magic == "NVM_V3_R9T") {
    matrix_form = 1;
  } else if (magic != "NVM_V3") {
    AddNote(file.notes, "NVM: unsupported nvm format\r\n");
    return -1;
  }
  SkipCommentLines(in);
  if (in.peek() == 'F') {
    std::string word;
    in >> word;
    if (word != "FixedK") {
      AddNote(file.notes, "ERROR: NVM: unexpected word after the magic\r\n");
      return -1;
    }
    file.has_calibration = 1;
    std::getline(in, file.calibration);
    SkipCommentLines(in);
  }
  long long count = 0;
  if (!(in >> count)) count = 0;
  while (count != 0) {
    if (!CountFits(count, size)) {
      AddNote(file.notes, "ERROR: NVM: bad camera count %lld\r\n", count);
      file.damaged = 1;
      return 1;
    }
    file.blocks.emplace_back();
    NvmBlock& block = file.blocks.back();
    // Past damage nothing can be trusted, the tail included.
    if (!ParseCameras(in, count, matrix_form, block.cameras, file.notes) ||
        !ParsePointBlock(in, size, block.points, file.notes)) {
      file.damaged = 1;
      return 1;
    }
    if (!(in >> count)) count = 0;
  }
  // PLY tail.
  in.clear();
  std::string rest;
  std::getline(in, rest);
  SkipCommentLines(in);
  long long m = 0;
  if (!(in >> m)) m = 0;
  for (long long k = 0; k < m; ++k) {
    int index = -1;
    if (!(in >> index) || index < 0) break;
    file.ply_models.push_back(index);
  }
  return 1;
}

// A file without a camera before its end or its damage gives nothing to
// load; taking it must not cost the workspace anything.
bool NoCamera(const NvmFile& file) { return file.blocks.empty() || file.blocks[0].cameras.empty(); }

// A block the reader keeps as a model: one with points, or, without
// points, with two cameras of which at most one sits at the origin.
bool BlockGivesAModel(const NvmBlock& block) {
  if (!block.points.points.empty()) return true;
  int at_origin = 0;
  for (const NvmCamera& c : block.cameras) at_origin += c.c[0] == 0 && c.c[1] == 0 && c.c[2] == 0;
  return block.cameras.size() >= 2 && at_origin < 2;
}

// A whole block of cameras gives its photos even when it makes no model:
// the writer puts the photos outside every model in such a block. A block
// cut by damage gives only the model it makes.
bool NothingToLoad(const NvmFile& file) {
  if (NoCamera(file)) return true;
  for (size_t k = 0; k < file.blocks.size(); ++k) {
    const bool cut = file.damaged && k + 1 == file.blocks.size();
    if (BlockGivesAModel(file.blocks[k]) || (!cut && !file.blocks[k].cameras.empty())) return false;
  }
  return true;
}

// Says why a file gives nothing: parsed as ParseNVMFile returned.
void ReportNothingLoaded(const char* path, int parsed, const NvmFile& file) {
  const char* name = GlobalUtil::GetFileName(path);
  if (parsed == 0)
    GlobalTasks::GlobalPrintFormated("ERROR: %s is not an NVM file: it does not begin with NVM_V3\r\n", name);
  else if (parsed > 0 && NoCamera(file) && file.damaged)
    GlobalTasks::GlobalPrintFormated("ERROR: %s is damaged before its first camera; nothing was loaded\r\n", name);
  else if (parsed > 0 && NoCamera(file))
    GlobalTasks::GlobalPrintFormated("ERROR: %s holds no camera; nothing was loaded\r\n", name);
  else if (parsed > 0)
    GlobalTasks::GlobalPrintFormated("ERROR: %s is damaged: kept 0 models, 0 cameras and 0 points read before the "
                                     "damage; nothing was loaded\r\n", name);
}

// Points of one block into a model whose cameras are set. Measurements
// naming a camera the block does not have are left out and reported: the
// file is damaged there, and its points may have lost their views.
int StorePointBlock(NViewMatcher::ModelNV& model, const NvmPointBlock& block, int& foreign) {
  const int n = static_cast<int>(block.points.size());
  if (n == 0) return 0;
  GlobalTasks::GlobalPrintFormated("Loading %d 3D points...\r\n", n);
  const int photos = model.image_count();
  model.ReallocateModelNV(photos, n + 1);
  NViewMatcher::NVTrack& zero = model.track_list[0];
  zero = NViewMatcher::NVTrack();
  zero.first_image = zero.second_image = -1;
  model.track_count = 1;

  const int cameras = model.camera_count();
  std::vector<int> accepted;
  int skipped = 0;
  foreign = 0;
  for (const NvmPoint& p : block.points) {
    accepted.clear();
    for (int j = 0; j < p.count; ++j) {
      const int c = block.measurements[p.first + j].camera;
      if (c >= 0 && c < cameras) {
        accepted.push_back(j);
      } else if (foreign++ == 0) {
        GlobalTasks::GlobalPrintFormated("ERROR: NVM: point %d names camera %d of %d\r\n",
                                         static_cast<int>(&p - block.points.data()), c, cameras);
      }
    }
    if (p.count < 2 || accepted.size() < 2) {
      ++skipped;
      continue;
    }
    const int t = model.track_count;
    const int a = static_cast<int>(accepted.size());
    NViewMatcher::NVTrack& track = model.track_list[t];
    track = NViewMatcher::NVTrack();
    for (int i = 0; i < 3; ++i) {
      track.position[i] = p.X[i];
      track.color[i] = static_cast<unsigned char>(p.rgb[i] & 0xff);
    }
    track.state = a;
    track.change_tag = 0;
    track.first_image = model.camera_list[block.measurements[p.first + accepted[0]].camera];
    track.second_image = model.camera_list[block.measurements[p.first + accepted[1]].camera];
    model.projection_count += a;
    NViewMatcher::ObservationList& list = model.observation_lists[t];
    list.count = 0;
    // Two measurements may share a photo, so the list may need more room
    // than there are photos.
    model.GrowObservations(list, a, std::max(photos, a));
    for (int j : accepted) {
      const NvmMeasurement& e = block.measurements[p.first + j];
      const int image = model.camera_list[e.camera];
      model.AllocateFrameData(image);
      list.observations[list.count++] = {image, e.feature, e.x, e.y};
      int* map = model.feature_track_map[image];
      if (!map || e.feature < 0 || e.feature >= model.feature_counts[image]) continue;
      int& v = map[e.feature];
      if (v == 0 || v == t) {
        v = t;
      } else if (v > 0) {
        const int u = v;
        int r;
        if (!model.free_multi_slots.empty()) {
          r = model.free_multi_slots.back();
          model.free_multi_slots.pop_back();
        } else {
          r = static_cast<int>(model.multi_track_list.size());
          model.multi_track_list.emplace_back();
        }
        NViewMatcher::MultiTrack& entry = model.multi_track_list[r];
        entry = NViewMatcher::MultiTrack();
        entry.count = 2;
        entry.tracks[0] = u;
        entry.tracks[1] = t;
        v = -r;
        model.track_list[u].state = 1;
        model.track_list[t].state = 1;
      } else if (v < -1 && -v < static_cast<int>(model.multi_track_list.size())) {
        NViewMatcher::MultiTrack& entry = model.multi_track_list[-v];
        int s = 0;
        while (s < entry.count && entry.tracks[s] != 0) ++s;
        if (s < entry.count)
          entry.tracks[s] = t;
        else if (entry.count < NViewMatcher::MultiTrack::kMaxTracks)
          entry.tracks[entry.count++] = t;
        model.track_list[t].state = 1;
      }
    }
    ++model.track_count;
  }
  model.UpdateBoundingBox(true);
  model.model_info.cameras_at_full_adjustment = model.camera_count();
  model.model_info.cameras_at_harvest = model.camera_count();
  if (skipped) GlobalTasks::GlobalPrintFormated("Skip %d 3D points...\r\n", skipped);
  if (foreign > 1)
    GlobalTasks::GlobalPrintFormated("ERROR: NVM: %d measurements name cameras the model does not have\r\n", foreign);
  return model.track_count - 1;
}

void PrepareStream(std::ostream& out) {
  out.imbue(std::locale::classic());
  out.precision(12);
}

// Visits the points a model block holds, in track order: tracks of two or
// more views with at least two observations in cameras of the model (the
// only ones a camera index can be written for). visit gets the track, those
// observations and the camera index of each photo. Returns the number of
// tracks left out for want of cameras.
template <class Visit>
int ForEachSavedPoint(const NViewMatcher::ModelNV& model, Visit visit) {
  std::vector<int> reverse;
  model.GetReverseIndex(reverse);
  reverse.resize(model.image_count(), -1);
  const int photos = static_cast<int>(reverse.size());
  std::vector<const NViewMatcher::Observation*> kept;
  int left_out = 0;
  const int last = std::min(model.track_count, static_cast<int>(model.track_list.size()));
  for (int t = 1; t < last; ++t) {
    if (model.track_list[t].state < 2) continue;
    const NViewMatcher::ObservationList& list = model.observation_lists[t];
    kept.clear();
    for (int k = 0; k < list.count; ++k) {
      const NViewMatcher::Observation& o = list.observations[k];
      if (o.image >= 0 && o.image < photos && reverse[o.image] >= 0) kept.push_back(&o);
    }
    if (kept.size() < 2) {
      ++left_out;
      continue;
    }
    visit(model.track_list[t], kept, reverse);
  }
  return left_out;
}

}  // namespace

// ---- Writing

int NViewMatcher::ModelNV::GetSavedPointCount() const {
  int n = 0;
  ForEachSavedPoint(*this, [&n](const NVTrack&, const std::vector<const Observation*>&, const std::vector<int>&) {
    ++n;
  });
  return n;
}

void NViewMatcher::ModelNV::WriteModelNV(std::ostream& out, const char* nvm_path, int cameras_only) {
  out << "\n" << camera_count() << "\n";
  for (int image : camera_list) {
    const PMatrix& camera = camera_matrices[image];
    double q[4];
    RotationUtil::Matrix2Quaternion(camera.rotation, q);
    const double f = camera.focal;
    out << korv_modelio::WrittenPhotoName(*photo(image), nvm_path) << '\t' << f << ' ' << q[0] << ' ' << q[1] << ' ' << q[2]
        << ' ' << q[3] << ' ' << camera.center[0] << ' ' << camera.center[1] << ' ' << camera.center[2] << ' '
        << camera.radial_k1 * f * f << ' ' << camera.radial_k2 * f * f * f * f << ' ' << "\n";
  }
  if (cameras_only) {
    out << "\n0\n\n\n";
    return;
  }
  // A point seen in fewer than two cameras of this model cannot be read
  // back; it is left out, and the model summary does not count it either.
  out << "\n" << GetSavedPointCount() << "\n";
  const int left_out = ForEachSavedPoint(
      *this, [&out](const NVTrack& track, const std::vector<const Observation*>& kept, const std::vector<int>& reverse) {
        out << track.position[0] << ' ' << track.position[1] << ' ' << track.position[2] << ' '
            << int(track.color[0]) << ' ' << int(track.color[1]) << ' ' << int(track.color[2]) << ' ';
        out << kept.size() << ' ';
        for (const Observation* o : kept)
          out << reverse[o->image] << ' ' << o->feature << ' ' << double(o->x) << ' ' << double(o->y) << ' ';
        out << "\n";
      });
  out << "\n\n";
  if (left_out > 0)
    GlobalTasks::GlobalPrintFormated("%d 3D points seen in fewer than two cameras of the model left out\r\n",
                                     left_out);
}

namespace {

// The photos a file of every model must list outside them: a photo is
// outside unless it is a camera of a model that is written (one holding a
// track). The per-photo model counts are not trusted for this: they also
// count models that are not written.
std::vector<int> PhotosOutsideWrittenModels(const NViewMatcher& ws) {
  const int n = ws.image_count();
  std::vector<char> in_model(n, 0);
  for (const NViewMatcher::ModelNV* model : ws.model_list) {
    if (model->track_count <= 1) continue;
    for (int image : model->camera_list)
      if (image >= 0 && image < n) in_model[image] = 1;
  }
  std::vector<int> outside;
  for (int k = 0; k < n; ++k) {
    if (!in_model[k] && NViewMatcher::IsValidPhoto(ws.image_list[k])) outside.push_back(k);
  }
  return outside;
}

bool CurrentModelHoldsATrack(const NViewMatcher& ws) {
  const int k = ws.current_model;
  return k >= 0 && k < static_cast<int>(ws.model_list.size()) && ws.model_list[k]->track_count > 1;
}

bool AnyModelHoldsATrack(const NViewMatcher& ws) {
  for (const NViewMatcher::ModelNV* model : ws.model_list)
    if (model->track_count > 1) return true;
  return false;
}

}  // namespace

int NViewMatcher::CheckNVMSave(const char* path, int mode) const {
  // A file of no model and no photo would read back as nothing, and would
  // take the place of whatever the user kept under that name.
  const bool something = mode > 0 ? CurrentModelHoldsATrack(*this)
                                  : !PhotosOutsideWrittenModels(*this).empty() ||
                                        (mode == 0 && AnyModelHoldsATrack(*this));
  if (something) return 1;
  std::vector<char> full(GlobalUtil::kPathMax + 8);
  snprintf(full.data(), full.size(), "%s", path ? path : "");
  GlobalUtil::GetFullFilePath(full.data());
  GlobalTasks::GlobalPrintFormated("ERROR: %s; %s was not written\r\n",
                                   mode > 0 ? "the current model has nothing to save"
                                            : "the workspace has no model and no photo to save",
                                   full.data());
  return 0;
}

int NViewMatcher::SaveNVMatch(const char* path, int mode) {
  std::vector<char> full(GlobalUtil::kPathMax + 8);
  if (path == nullptr || strlen(path) >= size_t(GlobalUtil::kPathMax)) {
    GlobalTasks::GlobalPrintFormated("ERROR: invalid model file name\r\n");
    return 0;
  }
  strcpy(full.data(), path);
  GlobalUtil::GetFullFilePath(full.data());
  const char* target = full.data();
  if (!CheckNVMSave(target, mode)) return 0;
  const std::vector<int> outside = mode <= 0 ? PhotosOutsideWrittenModels(*this) : std::vector<int>();
  GlobalTasks::GlobalPrintFormated("Save to %s ... ", gl_context ? GlobalUtil::GetFileName(target) : target);

  std::ostringstream out;
  PrepareStream(out);
  out << "NVM_V3 ";
  if (fixed_calibration && calibration_valid) {
    out << "FixedK";
    for (int k = 0; k < 5; ++k) out << ' ' << double(calibration[k]);
  }
  out << "\n";

  std::vector<ModelNV*> written;
  if (mode >= 0) {
    for (int k = 0; k < static_cast<int>(model_list.size()); ++k) {
      if (mode != 0 && k != current_model) continue;
      ModelNV* model = model_list[k];
      if (model->track_count <= 1) continue;
      model->WriteModelNV(out, target, mode == 2);
      written.push_back(model);
    }
  }
  if (!outside.empty()) {
    out << outside.size() << "\n";
    for (int k : outside) {
      BasicImage* p = image_list[k];
      const float f = p->shared_calibration ? p->shared_calibration[0] : p->focal_length;
      out << korv_modelio::WrittenPhotoName(*p, target) << ' ' << double(f) << " 1 0 0 0 0 0 0 0 0\n";
    }
    out << "0\n";
  }
  out << "\n0\n\n";

  std::vector<std::pair<ModelNV*, int>> dense;
  if (mode != 2) {
    out << "#the last part of NVM file points to the PLY files\n"
           "#the first number is the number of associated PLY files\n"
           "#each following number gives a model-index that has PLY\n";
    for (int k = 0; k < static_cast<int>(written.size()); ++k) {
      if (!written[k]->patches.empty()) dense.emplace_back(written[k], k);
    }
    out << dense.size();
    for (const auto& d : dense) out << ' ' << d.second;
  }
  const std::string text = out.str();
  last_save_failed = !GlobalUtil::WriteWholeFile(target, text.data(), text.size());
  if (last_save_failed) return 0;
  GlobalTasks::GlobalPrintFormated("done\r\n");
  {
    std::vector<char> named(image_count(), 0);
    for (const ModelNV* model : written) {
      for (int image : model->camera_list)
        if (image >= 0 && image < image_count()) named[image] = 1;
    }
    if (mode <= 0) {
      for (int k = 0; k < image_count(); ++k) named[k] = named[k] || IsValidPhoto(image_list[k]);
    }
    korv_modelio::NamesNotReadBack unread(target);
    for (int k = 0; k < image_count(); ++k)
      if (named[k]) unread.Check(*image_list[k]);
    unread.Report(GlobalUtil::GetFileName(target));
  }

  int ply_written = 0;
  for (const auto& d : dense) {
    const std::string name = FormNVMPlyName(target, d.second);
    ply_written += d.first->SavePLY(name.c_str(), 1, !param_write_ascii_ply);
    d.first->ply_path = name;
  }
  if (ply_written) {
    // The dense export folder is made by the export; without it there is
    // nothing to reopen.
    const std::string folder = std::string(target) + ".cmvs";
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const char note[] = "Open this file to reload dense reconstruction.";
      GlobalUtil::WriteWholeFile((folder + "/workspace.txt").c_str(), note, sizeof(note) - 1);
    }
  }
  if (mode == 0) nvm_path = target;
  return 1;
}

int NViewMatcher::SaveMultiNVMatch(const char* path) {
  if (model_list.size() == 1) return SaveNVMatch(path, 1);
  if (!CheckNVMSave(path, 0)) return 0;
  const std::vector<int> outside = PhotosOutsideWrittenModels(*this);
  std::string base = path;
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".nvm") == 0) base.resize(base.size() - 4);
  int ok = 1;
  // A model or a set of photos with nothing in it gets no file: an earlier
  // file under its name stays as it was.
  for (int i = 1; i <= static_cast<int>(model_list.size()); ++i) {
    current_model = i - 1;
    const std::string name = base + std::to_string(i) + ".nvm";
    if (model_list[i - 1]->track_count > 1)
      ok &= SaveNVMatch(name.c_str(), 1);
    else
      GlobalTasks::GlobalPrintFormated("NOTE: model %d is empty; %s is not written\r\n", i, name.c_str());
  }
  const std::string rest = base + "-x.nvm";
  if (!outside.empty())
    ok &= SaveNVMatch(rest.c_str(), -1);
  else
    GlobalTasks::GlobalPrintFormated("NOTE: every photo is in a model; %s is not written\r\n", rest.c_str());
  return ok;
}

// ---- Reading

int NViewMatcher::ModelNV::ReadTracks_V3(std::istream& in) {
  NvmPointBlock block;
  std::string notes;
  // A damaged block still gives the points read before the damage.
  ParsePointBlock(in, RemainingBytes(in), block, notes);
  GlobalTasks::GlobalPrintSTR(notes.c_str());
  int foreign = 0;
  return StorePointBlock(*this, block, foreign);
}

int NViewMatcher::CheckNVMFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  in.imbue(std::locale::classic());
  NvmFile file;
  const int parsed = in ? ParseNVMFile(in, file) : 0;
  // A usable file tells what is wrong with it when it is read.
  if (parsed > 0 && !NothingToLoad(file)) return 1;
  GlobalTasks::GlobalPrintSTR(file.notes.c_str());
  ReportNothingLoaded(path, parsed, file);
  return 0;
}

int NViewMatcher::NVMFileDamaged(const char* path) {
  std::ifstream in(path, std::ios::binary);
  in.imbue(std::locale::classic());
  NvmFile file;
  if (!in || ParseNVMFile(in, file) <= 0) return 0;
  // A measurement of a camera its block does not have: the reader leaves
  // it out and calls the file damaged too.
  for (size_t b = 0; b < file.blocks.size() && !file.damaged; ++b) {
    const NvmBlock& block = file.blocks[b];
    const int cameras = static_cast<int>(block.cameras.size());
    for (size_t k = 0; k < block.points.points.size() && !file.damaged; ++k) {
      const NvmPoint& p = block.points.points[k];
      for (int j = 0; j < p.count; ++j) {
        const int c = block.points.measurements[p.first + j].camera;
        if (c >= 0 && c < cameras) continue;
        AddNote(file.notes, "ERROR: NVM: point %d names camera %d of %d\r\n", static_cast<int>(k), c, cameras);
        file.damaged = 1;
        break;
      }
    }
  }
  if (file.damaged) GlobalTasks::GlobalPrintSTR(file.notes.c_str());
  return file.damaged;
}

int NViewMatcher::ReadNVMFile(std::istream& in, const char* nvm_path, int& loaded) {
  in.imbue(std::locale::classic());
  NvmFile file;
  const int parsed = ParseNVMFile(in, file);
  GlobalTasks::GlobalPrintSTR(file.notes.c_str());
  if (parsed <= 0 || NothingToLoad(file)) {
    ReportNothingLoaded(nvm_path, parsed, file);
    return -1;
  }
  const char* file_name = GlobalUtil::GetFileName(nvm_path);

  if (file.has_calibration) SetCalibrationString(file.calibration.c_str());
  std::string folder = nvm_path;
  folder.resize(folder.find_last_of('/') + 1);

  std::vector<int> file_models;
  std::vector<char> name(BasicImage::kPathMax + 16), feature(BasicImage::kPathMax + 16);
  // Resolved against the file's folder, whatever the working directory; a
  // name too long for that is left to the working directory, which the
  // loader has made the file's folder.
  auto resolve = [&](const NvmCamera& c) {
    if (!korv_modelio::ResolvePhotoWord(*image_list[0], c.name, folder, name, feature))
      korv_modelio::ResolvePhotoWord(*image_list[0], c.name, std::string(), name, feature);
  };
  std::vector<std::string> photos;
  for (const NvmBlock& block : file.blocks) {
    for (const NvmCamera& c : block.cameras) {
      resolve(c);
      photos.push_back(name.data());
    }
  }
  const OneTitleScope one_title(*this, photos);
  korv_modelio::MissingPhotos missing;
  int kept_models = 0, kept_cameras = 0, kept_points = 0, foreign_total = 0;
  for (const NvmBlock& block : file.blocks) {
    if (block.cameras.empty()) {  // damaged at its first camera line
      file_models.push_back(-1);
      continue;
    }
    int index = -1;
    for (int k = 0; k < static_cast<int>(model_list.size()) && index < 0; ++k) {
      if (model_list[k]->track_count <= 1) index = k;
    }
    if (index < 0) {
      NewModelNV();
      index = static_cast<int>(model_list.size()) - 1;
    }
    for (int& m : file_models) {
      if (m == index) m = -1;  // an emptied model of this file is reused
    }
    file_models.push_back(index);
    ModelNV* model = model_list[index];
    model->ResetModelNV();
    model->source_file_name = file_name;
    const int cameras = static_cast<int>(block.cameras.size());
    {
      // Painters walk the list under the lock; a reserve may move it.
      DataLock lock(this);
      image_list.reserve(image_list.size() + cameras);
    }
    const size_t grown = image_list.size() + cameras;
    if (image_model_count.size() < grown) image_model_count.resize(grown, 0);
    model->camera_list.reserve(cameras);

    int added = 0;
    for (const NvmCamera& c : block.cameras) {
      resolve(c);
      int image = FindImageByPath(name.data());
      if (image < 0) {
        if (added++ == 0) GlobalTasks::GlobalPrintFormated("\r\n");
        const int gone = missing.Check(name.data());
        BasicImage::SetQuietWhenMissing(1);
        image = CanTakePhoto(name.data(), kCameraKept) ? AddNewImage(name.data(), feature.data(), 1) : -1;
        BasicImage::SetQuietWhenMissing(0);
        if (image >= 0 && IsSlotFree(image_list[image]) && !gone) missing.NotRead(name.data());
        if (image < 0 || IsSlotFree(image_list[image])) image = AddNullImage(name.data(), c.f);
        if (!IsSlotFree(image_list[image])) ++loaded;
      }
      model->AddFrameToModelNV(image, 1);
    }
    // Photos added just now take the file's shared calibration too.
    if (file.has_calibration && added) SetGlobalCalibrationT();
    for (int k = 0; k < cameras; ++k) {
      const NvmCamera& c = block.cameras[k];
      const int image = model->camera_list[k];
      PMatrix& camera = model->camera_matrices[image];
      const BasicImage* p = image_list[image];
      camera.prior_focal = p->shared_calibration ? p->shared_calibration[0] : p->focal_length;
      const double f = c.f;
      camera.focal = f;
      for (int i = 0; i < 3; ++i) {
        camera.center[i] = c.c[i];
        for (int j = 0; j < 3; ++j) camera.rotation[i][j] = c.R[i][j];
      }
      for (int i = 0; i < 3; ++i) {
        const double s = i < 2 ? f : 1.0;
        double t = 0;
        for (int j = 0; j < 3; ++j) {
          camera.projection[i][j] = s * c.R[i][j];
          t -= c.R[i][j] * c.c[j];
        }
        camera.projection[i][3] = s * t;
      }
      camera.UpdateGLMatrix();
      camera.radial_k1 = f != 0 ? c.d1 / (f * f) : 0;
      camera.radial_k2 = f != 0 ? c.d2 / (f * f * f * f) : 0;
    }
    visual_param.image_list_changed = 1;
    SignalPaintScene();

    int foreign = 0;
    const int stored = StorePointBlock(*model, block.points, foreign);
    foreign_total += foreign;
    if (stored > 0) {
      SignalPaintScene();
      ++kept_models;
      kept_cameras += model->camera_count();
      kept_points += stored;
    } else if (model->KeepNoPointModel()) {
      GlobalTasks::GlobalPrintFormated("WARNING: model without points or valid image files\r\n");
      ++kept_models;
      kept_cameras += model->camera_count();
    } else if (model_list.size() == 1) {
      DataLock lock(this);
      model->ResetModelNV();
      file_models.back() = -1;
    } else {
      DeleteModelNV(index);  // under the data lock
      for (int& m : file_models) {
        if (m == index) m = -1;
        else if (m > index) --m;
      }
    }
    if (nvm_model_limit > 0 && static_cast<int>(model_list.size()) >= nvm_model_limit) {
      file.ply_models.clear();
      break;
    }
  }

  GetModeldImageMask();
  UpdateReconstructionCount();
  SignalPaintScene();
  missing.Report(file_name, "their cameras are kept without photos", false);
  if (file.damaged) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: %s is damaged: kept %d models, %d cameras and %d points read before the damage\r\n", file_name,
        kept_models, kept_cameras, kept_points);
  } else if (foreign_total > 0) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: %s is damaged: kept %d models, %d cameras and %d points without the measurements that name no "
        "camera of their model\r\n",
        file_name, kept_models, kept_cameras, kept_points);
  }
  if (calibration_valid) {
    GlobalTasks::GlobalPrintFormated("fx = %f, cx = %f\r\nfy = %f, cy = %f\r\nradial_distortion = %f\r\n",
                                     calibration[0], calibration[1], calibration[2], calibration[3],
                                     calibration[4]);
  } else if (calibration_invalid) {
    GlobalTasks::GlobalPrintFormated("ERROR: invalid calibration was specified\r\n");
  }

  for (int i : file.ply_models) {
    // An index the writer never produces (no such model block) is skipped.
    if (i >= static_cast<int>(file_models.size()) || file_models[i] < 0) continue;
    ModelNV* model = model_list[file_models[i]];
    const std::string ply = FormNVMPlyName(nvm_path, i);
    if (!model->LoadPLY(ply.c_str()))
      GlobalTasks::GlobalPrintFormated("WARNING: the dense points of model %d are not loaded: %s cannot be read as a "
                                       "PLY file\r\n", i, ply.c_str());
    model->ply_path = ply;
  }
  bool dense = false;
  for (const ModelNV* model : model_list) dense = dense || !model->patches.empty();
  if (dense && gl_context) {
    GlobalTasks::GlobalPrintFormated(
        "You can view existing dense reconstructions\r\nby using Menu \"View->Dense 3D Points\"\r\n");
  }
  return file.damaged || foreign_total > 0 ? 2 : 1;
}
