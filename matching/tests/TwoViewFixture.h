// Synthetic photo pairs with exact cameras for the two-view matcher tests:
// 3D points seen by camera 1 = [I | 0] and camera 2 = [R | T], each point
// carrying one random descriptor shared (with a little noise) by both
// photos, so that the true correspondence of every feature is known.
#ifndef KORV_MATCHING_TESTS_TWOVIEWFIXTURE_H_
#define KORV_MATCHING_TESTS_TWOVIEWFIXTURE_H_

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/BasicImage.h"

namespace twoview_test {

// A folder under /tmp removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/korv_twoview_XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    if (path_.empty()) return;
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') unlink((path_ + "/" + e->d_name).c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives the record a path, title and size without a photo file.
inline void NamePhoto(BasicImage& image, const std::string& folder, const char* title, int width, int height,
                      float focal) {
  std::memset(image.path, 0, sizeof(image.path));
  const std::string full = folder + "/" + title;
  std::strcpy(image.path, full.c_str());
  image.title = image.path + folder.size() + 1;
  image.extension = image.path + full.size() + 1;  // "" after the terminator
  image.PhotoINFO::width = width;
  image.PhotoINFO::height = height;
  image.focal_length = focal;
  image.focal_state = PhotoINFO::FOCAL_TRUSTED;
}

// Fills feature k with location (x, y) and descriptor d (128 values).
inline void SetFeature(BasicImage& image, int k, double x, double y, const std::vector<double>& d) {
  float* loc = (*image.locations)[k];
  loc[0] = float(x);
  loc[1] = float(y);
  loc[2] = 0;
  loc[3] = 2.0f;
  loc[4] = 0;
  double norm = 0;
  for (double v : d) norm += v * v;
  norm = std::sqrt(norm);
  for (int i = 0; i < 128; ++i) (*image.descriptors)[k][i] = (unsigned char)std::lround(std::min(255.0, 512.0 * d[i] / norm));
}

struct Scene {
  double R[3][3];
  double T[3];
  // For feature k of photo 2, the feature of photo 1 showing the same point,
  // or -1.
  std::vector<int> truth;
  // Photo-2 features whose descriptor matches but whose position is random.
  std::vector<char> moved;
  std::vector<double> X;  // the common points, 3 per photo-1 feature
  int common = 0;
};

struct SceneOptions {
  int points = 200;       // points seen by both photos
  int extra1 = 0;         // features only photo 1 has
  int extra2 = 0;         // features only photo 2 has
  double yaw = 0.08;      // rotation of camera 2 about y, radians
  double baseline = 1.0;  // camera 2 centre at (baseline, 0, 0)
  int planar = 0;         // all points on the plane z = 6
  int wrong = 0;          // of the common points, photo 2 sees this many elsewhere
  unsigned seed = 7;
};

inline std::vector<double> RandomDescriptor(std::mt19937& rng) {
  // Sparse non-negative vectors: unrelated ones are far apart in angle.
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> d(128);
  for (double& v : d) v = u(rng) < 0.25 ? u(rng) : 0.0;
  return d;
}

// Builds both photos' features (640 x 480, focal 500) and the true pose.
// Photo 2's features are in shuffled order.
inline Scene MakeScene(BasicImage& a, BasicImage& b, const SceneOptions& o) {
  Scene s;
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> u(0, 1);
  const double f = 500, cx = 320, cy = 240;
  const double c = std::cos(o.yaw), sn = std::sin(o.yaw);
  const double R[3][3] = {{c, 0, -sn}, {0, 1, 0}, {sn, 0, c}};
  std::memcpy(s.R, R, sizeof(R));
  const double C2[3] = {o.baseline, 0, 0};
  for (int i = 0; i < 3; ++i) s.T[i] = -(R[i][0] * C2[0] + R[i][1] * C2[1] + R[i][2] * C2[2]);

  std::vector<double> p1, p2;
  std::vector<std::vector<double>> desc;
  while (int(desc.size()) < o.points) {
    const double z = o.planar ? 6.0 : 4 + 4 * u(rng);
    const double X[3] = {(u(rng) - 0.5) * z * 1.0, (u(rng) - 0.5) * z * 0.8, z};
    double Y[3];
    for (int i = 0; i < 3; ++i) Y[i] = R[i][0] * X[0] + R[i][1] * X[1] + R[i][2] * X[2] + s.T[i];
    const double x1 = f * X[0] / X[2] + cx, y1 = f * X[1] / X[2] + cy;
    const double x2 = f * Y[0] / Y[2] + cx, y2 = f * Y[1] / Y[2] + cy;
    if (Y[2] <= 0 || x1 < 0 || x1 > 640 || y1 < 0 || y1 > 480 || x2 < 0 || x2 > 640 || y2 < 0 || y2 > 480) continue;
    p1.insert(p1.end(), {x1, y1});
    p2.insert(p2.end(), {x2, y2});
    desc.push_back(RandomDescriptor(rng));
    s.X.insert(s.X.end(), X, X + 3);
  }
  const int n1 = o.points + o.extra1, n2 = o.points + o.extra2;
  a.ResizeFeatureData(n1, 5);
  b.ResizeFeatureData(n2, 5);
  std::vector<int> order(n2);
  for (int k = 0; k < n2; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), rng);
  s.truth.assign(n2, -1);
  s.moved.assign(n2, 0);
  std::normal_distribution<double> noise(0, 0.02);
  for (int k = 0; k < o.points; ++k) {
    SetFeature(a, k, p1[2 * k], p1[2 * k + 1], desc[k]);
    std::vector<double> d2 = desc[k];
    for (double& v : d2) v = std::max(0.0, v + (v > 0 ? noise(rng) : 0.0));
    if (k < o.wrong) {
      SetFeature(b, order[k], 640 * u(rng), 480 * u(rng), d2);
      s.moved[order[k]] = 1;
    } else {
      SetFeature(b, order[k], p2[2 * k], p2[2 * k + 1], d2);
    }
    s.truth[order[k]] = k;
  }
  for (int k = o.points; k < n1; ++k) SetFeature(a, k, 640 * u(rng), 480 * u(rng), RandomDescriptor(rng));
  for (int k = o.points; k < n2; ++k) SetFeature(b, order[k], 640 * u(rng), 480 * u(rng), RandomDescriptor(rng));
  s.common = o.points;
  return s;
}

}  // namespace twoview_test

#endif  // KORV_MATCHING_TESTS_TWOVIEWFIXTURE_H_
