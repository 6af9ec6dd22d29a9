// Bundler files: the v0.3 writer, the v0.3/v0.5 reader and the statistics
// reader of Bundler track files.
//
// Bundler cameras look down -z with y up; ours look down +z with y down, so
// rows 1 and 2 of R and t, and the measured y, change sign both ways.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "modelio/ModelFileText.h"

namespace {

struct BundlerCamera {
  double f, k1, k2;
  double R[3][3];
  double t[3];
};

struct BundlerMeasurement {
  int camera, feature;
  float x, y;
};

struct BundlerPoint {
  double X[3];
  int rgb[3];
  size_t first;
  int count;
};

struct BundlerData {
  std::vector<BundlerCamera> cameras;
  std::vector<BundlerPoint> points;
  std::vector<BundlerMeasurement> measurements;
  int damaged = 0;    // reading stopped early; the cameras and points before it are here
  std::string notes;  // errors met, printed by the caller
};

// Whether the n values just read are of a usable size; at the first that
// is not, the file counts as damaged at its line.
bool UsableNumbers(const double* v, int n, std::istream& in, BundlerData& data) {
  for (int i = 0; i < n; ++i) {
    if (korv_modelio::UsableCoordinate(v[i])) continue;
    korv_modelio::AddNote(data.notes, "ERROR: Bundler: line %d: %g is too large a number (sizes up to %g are read)\r\n",
                          korv_modelio::LineOfPosition(in), v[i], korv_modelio::kLargestCoordinate);
    data.damaged = 1;
    return false;
  }
  return true;
}

// The rest of a Bundler file after its camera count. 1 when it reads (a
// missing or zero point count reads as no points; at damage, with what came
// before it), 0 with an error noted when nothing of it can be trusted.
int ParseBundler(std::istream& in, int newer, int camera_count, BundlerData& data) {
  const long long size = korv_modelio::RemainingBytes(in);
  long long m = 0;
  if (!(in >> m) || m == 0) return 1;
  if (m < 0 || m > size / 2 + 1 || camera_count < 0 || camera_count > size / 2 + 1) {
    korv_modelio::AddNote(data.notes, "ERROR: Bundler: bad point count %lld\r\n", m);
    return 0;
  }
  std::string line;
  if (newer) std::getline(in, line);
  for (int i = 0; i < camera_count; ++i) {
    if (newer) {
      in >> line;
      std::getline(in, line);
    }
    BundlerCamera c;
    // Each line is checked as it is read, so that an error names it.
    double head[3];
    in >> head[0] >> head[1] >> head[2];
    if (in && !UsableNumbers(head, 3, in, data)) return 1;
    c.f = head[0], c.k1 = head[1], c.k2 = head[2];
    for (int r = 0; r < 3; ++r) {
      in >> c.R[r][0] >> c.R[r][1] >> c.R[r][2];
      if (in && !UsableNumbers(c.R[r], 3, in, data)) return 1;
    }
    in >> c.t[0] >> c.t[1] >> c.t[2];
    if (in && !UsableNumbers(c.t, 3, in, data)) return 1;
    if (!in) {
      korv_modelio::AddNote(data.notes, "ERROR: Bundler: unable to read camera %d\r\n", i);
      data.damaged = 1;
      return 1;
    }
    data.cameras.push_back(c);
  }
  for (long long k = 0; k < m; ++k) {
    BundlerPoint p;
    long long n = 0;
    in >> p.X[0] >> p.X[1] >> p.X[2];
    if (in && !UsableNumbers(p.X, 3, in, data)) return 1;
    in >> p.rgb[0] >> p.rgb[1] >> p.rgb[2] >> n;
    if (!in || n < 0 || n > size / 2 + 1) {
      korv_modelio::AddNote(data.notes, "ERROR: Bundler: unable to read point %d\r\n", static_cast<int>(k));
      data.damaged = 1;
      return 1;
    }
    p.first = data.measurements.size();
    p.count = static_cast<int>(n);
    for (long long j = 0; j < n; ++j) {
      BundlerMeasurement e;
      in >> e.camera >> e.feature >> e.x >> e.y;
      if (!in) {
        korv_modelio::AddNote(data.notes, "ERROR: Bundler: unable to read point %d\r\n", static_cast<int>(k));
        data.measurements.resize(p.first);
        data.damaged = 1;
        return 1;
      }
      data.measurements.push_back(e);
    }
    data.points.push_back(p);
  }
  return 1;
}

}  // namespace

int NViewMatcher::ModelNV::SaveBundlerOut(const char* path, int) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(12);
  out << "# Bundle file v0.3\n" << camera_count() << ' ' << GetValidPointCount(2) << "\n";
  for (int image : camera_list) {
    const PMatrix& c = camera_matrices[image];
    const double f = c.focal;
    const double* R0 = c.rotation[0];
    const double* R1 = c.rotation[1];
    const double* R2 = c.rotation[2];
    double T[3];
    if (f != 0) {
      T[0] = c.projection[0][3] / f;
      T[1] = c.projection[1][3] / f;
      T[2] = c.projection[2][3];
    } else {
      for (int r = 0; r < 3; ++r)
        T[r] = -(c.rotation[r][0] * c.center[0] + c.rotation[r][1] * c.center[1] + c.rotation[r][2] * c.center[2]);
    }
    out << f << " 0 0\n";
    out << R0[0] << ' ' << R0[1] << ' ' << R0[2] << "\n";
    out << -R1[0] << ' ' << -R1[1] << ' ' << -R1[2] << "\n";
    out << -R2[0] << ' ' << -R2[1] << ' ' << -R2[2] << "\n";
    out << T[0] << ' ' << -T[1] << ' ' << -T[2] << "\n";
  }
  std::vector<int> reverse;
  GetReverseIndex(reverse);
  std::vector<const Observation*> kept;
  const int last = std::min(track_count, static_cast<int>(track_list.size()));
  for (int t = 1; t < last; ++t) {
    const NVTrack& track = track_list[t];
    if (track.state < 2) continue;
    out << track.position[0] << ' ' << track.position[1] << ' ' << track.position[2] << "\n";
    out << int(track.color[0]) << ' ' << int(track.color[1]) << ' ' << int(track.color[2]) << "\n";
    kept.clear();
    const ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      const Observation& o = list.observations[k];
      if (o.image >= 0 && o.image < static_cast<int>(reverse.size()) && reverse[o.image] >= 0) kept.push_back(&o);
    }
    out << kept.size();
    for (const Observation* o : kept)
      out << ' ' << reverse[o->image] << ' ' << o->feature << ' ' << double(o->x) << ' ' << -double(o->y);
    out << "\n";
  }
  const std::string text = out.str();
  return GlobalUtil::WriteWholeFile(path, text.data(), text.size());
}

int NViewMatcher::SaveBundlerOut(const char* path) { return model_list[current_model]->SaveBundlerOut(path, 1); }

int NViewMatcher::ModelNV::CheckBundlerOut(std::istream& in, int newer_layout, int file_cameras) {
  BundlerData data;
  const int parsed = ParseBundler(in, newer_layout, file_cameras, data);
  // A usable file tells what is wrong with it when it is loaded.
  if (parsed && !data.cameras.empty()) return 1;
  GlobalTasks::GlobalPrintSTR(data.notes.c_str());
  if (data.damaged)
    GlobalTasks::GlobalPrintFormated("ERROR: Bundler: damaged before its first camera\r\n");
  else if (parsed && data.points.empty())
    GlobalTasks::GlobalPrintFormated("ERROR: Bundler: the file holds no points, so none of its cameras is read\r\n");
  else if (parsed)
    GlobalTasks::GlobalPrintFormated("ERROR: Bundler: the file holds no camera\r\n");
  return 0;
}

int NViewMatcher::ModelNV::LoadBundlerOut(std::istream& in, int newer_layout, int file_cameras) {
  BundlerData data;
  const int parsed = ParseBundler(in, newer_layout, file_cameras, data);
  GlobalTasks::GlobalPrintSTR(data.notes.c_str());
  if (!parsed || (data.points.empty() && !data.damaged) || (data.damaged && data.cameras.empty())) return 0;
  GlobalTasks::GlobalPrintFormated("Loading %d cameras ...", file_cameras);
  // The file's tracks replace the model's, so its cameras go too.
  ResetModelNV();
  const int photos = image_count();
  const int read = static_cast<int>(data.cameras.size());
  // The cameras that have a pose. Asked of the model instead, a photo with
  // features would count as one only with a feature map, which no camera
  // of a Bundler file gets.
  std::vector<char> posed(photos, 0);
  for (int i = 0; i < read && i < photos; ++i) {
    const BundlerCamera& b = data.cameras[i];
    if (b.f == 0) continue;  // not reconstructed
    AddFrameToModelNV(i, 1);
    posed[i] = 1;
    PMatrix& c = camera_matrices[i];
    c.prior_focal = photo(i)->focal_length;
    c.focal = b.f;
    c.radial_k1 = b.k1;
    c.radial_k2 = b.k2;
    for (int r = 0; r < 3; ++r) {
      const double s = r == 0 ? 1.0 : -1.0;
      for (int k = 0; k < 3; ++k) c.rotation[r][k] = s * b.R[r][k];
    }
    double (*R)[3] = c.rotation;
    const double d01 = R[0][0] * R[1][0] + R[0][1] * R[1][1] + R[0][2] * R[1][2];
    const double d12 = R[1][0] * R[2][0] + R[1][1] * R[2][1] + R[1][2] * R[2][2];
    const double d02 = R[0][0] * R[2][0] + R[0][1] * R[2][1] + R[0][2] * R[2][2];
    if (!(std::fabs(d01) < 1e-4 && std::fabs(d12) < 0.001 && std::fabs(d02) < 0.002)) R[0][2] = -R[0][2];
    const double T[3] = {b.t[0], -b.t[1], -b.t[2]};
    for (int r = 0; r < 3; ++r) {
      const double s = r < 2 ? b.f : 1.0;
      for (int k = 0; k < 3; ++k) c.projection[r][k] = s * R[r][k];
      c.projection[r][3] = s * T[r];
    }
    for (int k = 0; k < 3; ++k) c.center[k] = -(R[0][k] * T[0] + R[1][k] * T[1] + R[2][k] * T[2]);
    c.UpdateGLMatrix();
  }
  const int m = static_cast<int>(data.points.size());
  GlobalTasks::GlobalPrintFormated("%d reconstructed.\r\n", camera_count());
  GlobalTasks::GlobalPrintFormated("Loading %d 3D points...\r\n", m);
  ReallocateModelNV(photos, m + 1);
  track_list[0] = NVTrack();
  track_list[0].first_image = track_list[0].second_image = -1;
  track_count = 1;

  std::vector<int> accepted;
  for (const BundlerPoint& p : data.points) {
    accepted.clear();
    for (int j = 0; j < p.count; ++j) {
      const int camera = data.measurements[p.first + j].camera;
      // Only photos whose camera was read: the others have no pose.
      if (camera >= 0 && camera < photos && posed[camera]) accepted.push_back(j);
    }
    if (accepted.size() < 2) continue;
    const int t = track_count;
    const int a = static_cast<int>(accepted.size());
    NVTrack& track = track_list[t];
    track = NVTrack();
    for (int k = 0; k < 3; ++k) {
      track.position[k] = p.X[k];
      track.color[k] = static_cast<unsigned char>(p.rgb[k] & 0xff);
    }
    track.state = a;
    track.first_image = data.measurements[p.first + accepted[0]].camera;
    track.second_image = data.measurements[p.first + accepted[1]].camera;
    projection_count += a;
    ObservationList& list = observation_lists[t];
    list.count = 0;
    GrowObservations(list, a, std::max(photos, a));
    for (int j : accepted) {
      const BundlerMeasurement& e = data.measurements[p.first + j];
      list.observations[list.count++] = {e.camera, e.feature, e.x, -e.y};
    }
    ++track_count;
  }
  UpdateBoundingBox(true);
  if (data.damaged) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: Bundler: damaged file: kept %d cameras and %d points read before the damage\r\n", camera_count(),
        track_count - 1);
  }
  return 1;
}

void NViewMatcher::ModelNV::LoadBundlerTrack(const char* path) {
  std::ifstream in(path, std::ios::binary);
  in.imbue(std::locale::classic());
  long long tracks = 0;
  if (!(in >> tracks) || tracks <= 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is no Bundler track file: it does not begin with a track count\r\n",
                                     path);
    return;
  }
  GlobalTasks::GlobalPrintFormated("Load %d tracks ...\r\n", static_cast<int>(tracks));
  // Photo indices beyond this are not believed: the list would not fit.
  const int kMaxPhoto = 1 << 22;
  std::vector<int> counts;
  long long total = 0;
  for (long long k = 0; k < tracks && in; ++k) {
    long long n = 0;
    if (!(in >> n) || n < 0) break;
    for (long long j = 0; j < n; ++j) {
      int image, a, b, c, d;
      double x, y;
      if (!(in >> image >> a >> x >> y >> b >> c >> d)) break;
      if (image < 0 || image >= kMaxPhoto) continue;
      if (image >= static_cast<int>(counts.size())) counts.resize(image + 1, 0);
      ++counts[image];
    }
    total += n;
  }
  std::string text;
  int modeled = 0;
  for (int c : counts) {
    text += std::to_string(c) + " ";
    modeled += c != 0;
  }
  text += "\r\n" + std::to_string(total) + " projections\r\n";
  GlobalTasks::GlobalPrintSTR(text.c_str());
  GlobalTasks::GlobalPrintFormated("%d images are modeled out of %d\r\n", modeled, static_cast<int>(counts.size()));
}
