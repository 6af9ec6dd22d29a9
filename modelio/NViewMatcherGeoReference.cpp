// GPS positions of the photos: their spread, the geo-reference of a model
// (a similarity onto earth-centred coordinates), levelling models so that
// the plane of their camera centres is horizontal, and a plane fit over
// chosen points.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cstring>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "geometry/MatrixUtil.h"
#include "geometry/SimpleFit.h"
#include "modelio/ModelFileText.h"

namespace {

// WGS84 latitude and longitude (degrees) and height (metres) to
// earth-centred, earth-fixed coordinates.
void GeodeticToEcef(double latitude, double longitude, double height, double X[3]) {
  const double phi = latitude * 0.017453292519943295, lambda = longitude * 0.017453292519943295;
  const double c = std::cos(phi), s = std::sin(phi);
  const double q = 1 / std::sqrt(c * c + 0.9933056200196506 * s * s);
  X[0] = (6378137 * q + height) * c * std::cos(lambda);
  X[1] = (6378137 * q + height) * c * std::sin(lambda);
  X[2] = (6378137 * 0.9933056200196506 * q + height) * s;
}

float MedianOf(std::vector<float> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void Normalize(double v[3]) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (n > 0)
    for (int k = 0; k < 3; ++k) v[k] /= n;
}

void Cross(const double a[3], const double b[3], double c[3]) {
  c[0] = a[1] * b[2] - a[2] * b[1];
  c[1] = a[2] * b[0] - a[0] * b[2];
  c[2] = a[0] * b[1] - a[1] * b[0];
}

// Mean, principal axes (rows, strongest first) and the singular values of
// the centred positions; false for fewer than three positions.
bool PrincipalAxes(const std::vector<std::array<double, 3>>& X, double mean[3], double axes[3][3], double sv[3]) {
  const int n = static_cast<int>(X.size());
  if (n < 3) return false;
  mean[0] = mean[1] = mean[2] = 0;
  for (const auto& p : X)
    for (int a = 0; a < 3; ++a) mean[a] += p[a] / n;
  double S[9] = {};
  for (const auto& p : X) {
    const double c[3] = {p[0] - mean[0], p[1] - mean[1], p[2] - mean[2]};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) S[3 * i + j] += c[i] * c[j];
  }
  double U[9], d[3], VT[9];
  if (!MatrixUtil::lapack_svd(S, U, d, VT, 3, 3)) return false;
  for (int i = 0; i < 3; ++i) {
    sv[i] = std::sqrt(std::max(d[i], 0.0));
    for (int j = 0; j < 3; ++j) axes[i][j] = VT[3 * i + j];
  }
  return true;
}

double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Each threshold loop of the plane search refits at most this often; a
// halving or doubling that cannot change the inlier count ends here.
const int kMaxPlaneRefits = 60;

}  // namespace

void NViewMatcher::EstimateSpatialExtent() {
  gps_spread = 0;
  std::vector<float> latitudes, longitudes;
  for (const BasicImage* photo : image_list) {
    if (!photo || photo->latitude == 0 || photo->longitude == 0) continue;
    latitudes.push_back(static_cast<float>(photo->latitude));
    longitudes.push_back(static_cast<float>(photo->longitude));
  }
  const int k = static_cast<int>(latitudes.size());
  if (k < 11) return;
  float mid_lat = MedianOf(latitudes), mid_lon = MedianOf(longitudes);
  if (std::isnan(mid_lat) || std::isnan(mid_lon)) mid_lat = mid_lon = 0;
  std::vector<float> distances(k);
  for (int i = 0; i < k; ++i) {
    if (mid_lat != 0 && mid_lon != 0) {
      const float dlat = latitudes[i] - mid_lat, dlon = longitudes[i] - mid_lon;
      distances[i] = static_cast<float>(std::sqrt(dlat * dlat + dlon * dlon) * (6371000 * M_PI / 180));
    } else {
      distances[i] = FLT_MAX;
    }
  }
  gps_spread = MedianOf(distances);
  GlobalTasks::GlobalPrintFormated("%d gps coordinates are found\r\n", k);
}

void NViewMatcher::ModelNV::ComputeGeoReference(const char* list_file) {
  ModelTransform& transform = model_transform;
  transform.ResetTransformationData();
  transform.ecef_target = 1;
  const int ignore_altitude = workspace ? workspace->param_gps_ignore_exif_altitude : 1;
  auto add = [&](int image, double latitude, double longitude, double altitude) {
    NViewTransformData::PointTransform c;
    std::copy(camera_matrices[image].center, camera_matrices[image].center + 3, c.source);
    GeodeticToEcef(latitude, longitude, ignore_altitude ? 0 : altitude, c.target);
    transform.correspondences.push_back(c);
  };
  if (list_file) {
    // A folder opens as a stream and reads as nothing.
    const std::string why = GlobalUtil::WhyUnreadable(list_file);
    std::ifstream in;
    if (why.empty()) in.open(list_file);
    if (!in.is_open())
      GlobalTasks::GlobalPrintFormated("ERROR: cannot open %s (%s)\r\n", list_file,
                                       why.empty() ? "it cannot be opened" : why.c_str());
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
      ++line_number;
      std::istringstream fields(line);
      std::string name;
      double v[3] = {0, 0, 0};
      int n = 0;
      if (!(fields >> name)) continue;
      while (n < 3 && fields >> v[n]) ++n;
      if (n < 2 || !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) continue;
      // A finite altitude this large overflows the fit of the earth-centred
      // positions; angles of any size give positions on the ellipsoid.
      if (!ignore_altitude && n == 3 && !korv_modelio::UsableCoordinate(v[2])) {
        GlobalTasks::GlobalPrintFormated("ERROR: %s, line %d: %g is too large a number (sizes up to %g are read); "
                                         "the line is skipped\r\n",
                                         list_file, line_number, v[2], korv_modelio::kLargestCoordinate);
        continue;
      }
      std::vector<char> buffer(name.begin(), name.end());
      buffer.push_back(0);
      char *title = nullptr, *ext = nullptr;
      GlobalUtil::BreakFileTitleExt(buffer.data(), title, ext);
      for (int image : camera_list) {
        if (image < image_count() && photo(image) && strcmp(photo(image)->title, title) == 0) {
          add(image, v[0], v[1], n == 3 ? v[2] : 0);
          break;
        }
      }
    }
  } else {
    for (int image : camera_list) {
      const BasicImage* p = image < image_count() ? photo(image) : nullptr;
      if (p && p->latitude != 0 && p->longitude != 0) add(image, p->latitude, p->longitude, p->altitude);
    }
  }
  const int n = static_cast<int>(transform.correspondences.size());
  GlobalTasks::GlobalPrintFormated("%d GPS coordinates found for the current model\r\n", n);
  if (n < 4) {
    GlobalTasks::GlobalPrintFormated("ERROR: Not enough GPS coordinates\r\n");
    transform.ResetTransformationData();
    return;
  }
  const double variance = workspace ? workspace->param_gps_variance : 10;
  GlobalTasks::GlobalPrintFormated("+++++++++++++++++++++++++++++\r\n");
  GlobalTasks::GlobalPrintFormated("param_gps_variance = %f\r\n", variance);
  if (list_file) {
    GlobalTasks::GlobalPrintFormated("%d GPS coordinates are found in %s%s%s\r\n", n, "\r\n", list_file,
                                     "\r\n+++++++++++++++++++++++++++++");
    transform.UpdateRobustTransform(variance, 1);
  } else {
    GlobalTasks::GlobalPrintFormated("param_gps_ignore_exif_altitude = %d\r\n", ignore_altitude);
    GlobalTasks::GlobalPrintFormated("%d GPS coordinates are found in %s%s%s\r\n", n, "", "EXIF", "");
    transform.UpdateRobustTransform(variance, 0);
  }
}

void NViewMatcher::AdjustModelOrientation() {
  for (ModelNV* model : model_list) model->AdjustModelOrientation();
}

void NViewMatcher::ModelNV::AdjustModelOrientation() {
  const int n = camera_count();
  if (n < 3 || model_info.constant_camera_count > 0) return;
  // Reference: the camera whose x axis agrees best with all the others'.
  int reference = -1;
  double best = -1000;
  for (int i : camera_list) {
    double sum = 0;
    for (int j : camera_list)
      for (int k = 0; k < 3; ++k) sum += camera_matrices[i].rotation[0][k] * camera_matrices[j].rotation[0][k];
    if (sum > best) {
      best = sum;
      reference = i;
    }
  }
  double r[3][3], T[3] = {0, 0, 0};
  std::copy(&camera_matrices[reference].rotation[0][0], &camera_matrices[reference].rotation[0][0] + 9, &r[0][0]);

  if (n > 5) {
    // The plane fit takes floats: the centres go to it relative to their
    // mean, or world coordinates of a few million would lose their detail.
    double mean[3] = {0, 0, 0};
    for (int k = 0; k < n; ++k)
      for (int a = 0; a < 3; ++a) mean[a] += camera_matrices[camera_list[k]].center[a] / n;
    for (double& v : mean)
      if (!std::isfinite(v)) v = 0;
    std::vector<float> storage(3 * n);
    std::vector<float*> points(n);
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (int k = 0; k < n; ++k) {
      points[k] = &storage[3 * k];
      for (int a = 0; a < 3; ++a) {
        points[k][a] = static_cast<float>(camera_matrices[camera_list[k]].center[a] - mean[a]);
        lo[a] = std::min(lo[a], points[k][a]);
        hi[a] = std::max(hi[a], points[k][a]);
      }
    }
    double t = (hi[1] - lo[1]) * 0.00048828125;
    // Centres that share one y coordinate (a level floor) give no threshold
    // from y; take it from the largest side instead.
    if (!(t > 0)) t = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}) * 0.00048828125;
    double plane[4] = {0, 0, 0, 0}, trial[4];
    int inliers = SimpleFit::RANSAC_PLANE(points.data(), n, trial, t, nullptr, 0);
    if (inliers > 0) std::copy(trial, trial + 4, plane);
    if (inliers > 8 * n / 10) {
      // Each refit samples up to 1000 planes over all n centres.
      for (int k = 0; k < kMaxPlaneRefits && inliers > 8 * n / 10 && !GlobalTasks::__TerminateFlag; ++k) {
        t /= 2;
        const int c = SimpleFit::RANSAC_PLANE(points.data(), n, trial, t, nullptr, 0);
        if (c == 0) break;  // keep the last plane that was found
        inliers = c;
        std::copy(trial, trial + 4, plane);
      }
    } else {
      for (int k = 0; k < kMaxPlaneRefits && 3 * inliers < n && t > 0 && !GlobalTasks::__TerminateFlag; ++k) {
        t *= 2;
        const int c = SimpleFit::RANSAC_PLANE(points.data(), n, trial, t, nullptr, 0);
        if (c == 0) continue;
        inliers = c;
        std::copy(trial, trial + 4, plane);
      }
    }
    if (inliers > 0) {
      double normal[3] = {plane[0], plane[1], plane[2]};
      // n (X - mean) + d' = 0 is n X + d' - n mean = 0.
      double d = plane[3] - (plane[0] * mean[0] + plane[1] * mean[1] + plane[2] * mean[2]);
      if (normal[0] * r[1][0] + normal[1] * r[1][1] + normal[2] * r[1][2] < 0) {
        for (double& c : normal) c = -c;
        d = -d;
      }
      Normalize(normal);
      double r2[3], r0[3];
      Cross(r[0], normal, r2);
      // The reference x axis along the normal: fall back on its z axis.
      if (std::sqrt(r2[0] * r2[0] + r2[1] * r2[1] + r2[2] * r2[2]) < 1e-9) {
        Cross(normal, r[2], r0);
        Cross(r0, normal, r2);
      }
      Normalize(r2);
      Cross(normal, r2, r0);
      Normalize(r0);
      for (int k = 0; k < 3; ++k) {
        r[0][k] = r0[k];
        r[1][k] = normal[k];
        r[2][k] = r2[k];
      }
      T[1] = d;
    }
  }
  TransformModelNV(1.0, r, T);
  UpdateBoundingBox(true);
}

int NViewMatcher::ModelNV::GetPlaneFromPoints(const std::vector<int>& tracks, const std::vector<char>& use,
                                              double corners[4][3], std::vector<double>& points) {
  const int last = std::min(track_count, static_cast<int>(track_list.size()));
  std::vector<std::array<double, 3>> used;
  for (size_t k = 0; k < tracks.size() && k < use.size(); ++k) {
    const int t = tracks[k];
    if (!use[k] || t <= 0 || t >= last || track_list[t].state <= 0) continue;
    const double* X = track_list[t].position;
    used.push_back({X[0], X[1], X[2]});
  }
  double mean[3], axes[3][3], sv[3];
  if (!PrincipalAxes(used, mean, axes, sv) || sv[2] > 0.1 * sv[0]) return 0;

  // The selection's rectangle along the two main axes, holding the mean.
  double lo[2] = {0, 0}, hi[2] = {0, 0};
  for (const auto& p : used) {
    const double c[3] = {p[0] - mean[0], p[1] - mean[1], p[2] - mean[2]};
    for (int a = 0; a < 2; ++a) {
      lo[a] = std::min(lo[a], Dot(c, axes[a]));
      hi[a] = std::max(hi[a], Dot(c, axes[a]));
    }
  }
  // The band around the plane: 5 times its third singular value, which is
  // the root of the selection's summed squared distances from it.
  const double near = 5 * sv[2];
  std::vector<std::array<double, 3>> inside;
  for (int t = 1; t < last; ++t) {
    if (track_list[t].state < 3) continue;
    const double* X = track_list[t].position;
    const double c[3] = {X[0] - mean[0], X[1] - mean[1], X[2] - mean[2]};
    const double u = Dot(c, axes[0]), v = Dot(c, axes[1]);
    if (u > lo[0] && u < hi[0] && v > lo[1] && v < hi[1] && std::fabs(Dot(c, axes[2])) <= near)
      inside.push_back({X[0], X[1], X[2]});
  }
  // Too few points near the plane to refine it: the first plane stands.
  double centre[3], refined[3][3], unused[3];
  if (!PrincipalAxes(inside, centre, refined, unused)) {
    std::copy(mean, mean + 3, centre);
    std::copy(&axes[0][0], &axes[0][0] + 9, &refined[0][0]);
  }
  const double* normal = refined[2];
  auto project = [&](const double p[3], double* out) {
    const double c[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
    const double h = Dot(c, normal);
    for (int a = 0; a < 3; ++a) out[a] = p[a] - h * normal[a];
  };
  points.assign(3 * used.size(), 0);
  for (size_t k = 0; k < used.size(); ++k) project(used[k].data(), &points[3 * k]);
  const double us[4] = {lo[0], hi[0], hi[0], lo[0]}, vs[4] = {lo[1], lo[1], hi[1], hi[1]};
  for (int k = 0; k < 4; ++k) {
    double q[3];
    for (int a = 0; a < 3; ++a) q[a] = mean[a] + us[k] * axes[0][a] + vs[k] * axes[1][a];
    project(q, corners[k]);
  }
  return 1;
}
