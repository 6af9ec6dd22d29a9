// Accuracy of a written NVM model, measured without the program's own reader:
// reprojection error of its points, and camera centres and focal lengths
// against the true cameras of a synth set after a similarity alignment.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sfm_accuracy {

struct Camera {
  std::string name;  // file name without folders
  double f = 0, k1 = 0;
  double R[3][3] = {};  // world to camera
  double C[3] = {};
};

struct Model {
  std::vector<Camera> cameras;
  double reprojection_mean = 0;  // pixels, on the undistorted measurements
  int projections = 0;
  int points = 0;
};

struct NvmFile {
  bool ok = false;               // read to the end of the PLY list
  std::string header;            // the first line
  std::vector<Model> models;     // the unregistered-photos block included
  std::vector<int> ply_models;   // model indices listed in the tail
};

inline void QuaternionToRotation(const double q[4], double R[3][3]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double n = w * w + x * x + y * y + z * z;
  const double s = n > 0 ? 2 / n : 0;
  R[0][0] = 1 - s * (y * y + z * z); R[0][1] = s * (x * y - w * z); R[0][2] = s * (x * z + w * y);
  R[1][0] = s * (x * y + w * z); R[1][1] = 1 - s * (x * x + z * z); R[1][2] = s * (y * z - w * x);
  R[2][0] = s * (x * z - w * y); R[2][1] = s * (y * z + w * x); R[2][2] = 1 - s * (x * x + y * y);
}

// Reads a whole NVM file; what stands before a damage is kept, with ok false.
inline NvmFile ReadNvmFile(const std::string& path) {
  NvmFile file;
  std::ifstream in(path);
  if (!std::getline(in, file.header) || file.header.rfind("NVM_V3", 0) != 0) return file;
  for (;;) {
    int ncam = -1;
    if (!(in >> ncam) || ncam < 0) return file;
    if (ncam == 0) break;
    Model model;
    for (int i = 0; i < ncam; ++i) {
      Camera c;
      std::string name;
      double q[4], k2;
      if (!(in >> name >> c.f >> q[0] >> q[1] >> q[2] >> q[3] >> c.C[0] >> c.C[1] >> c.C[2] >> c.k1 >> k2)) return file;
      c.name = name.substr(name.find_last_of('/') + 1);
      QuaternionToRotation(q, c.R);
      model.cameras.push_back(c);
    }
    int npt = 0;
    if (!(in >> npt) || npt < 0) return file;
    double sum = 0;
    for (int p = 0; p < npt; ++p) {
      double X[3], colour[3];
      int nm = 0;
      if (!(in >> X[0] >> X[1] >> X[2] >> colour[0] >> colour[1] >> colour[2] >> nm) || nm < 0) return file;
      for (int m = 0; m < nm; ++m) {
        int ci = 0, feature = 0;
        double mx = 0, my = 0;
        if (!(in >> ci >> feature >> mx >> my)) return file;
        if (ci < 0 || ci >= ncam) continue;
        const Camera& c = model.cameras[size_t(ci)];
        double Xc[3];
        for (int r = 0; r < 3; ++r)
          Xc[r] = c.R[r][0] * (X[0] - c.C[0]) + c.R[r][1] * (X[1] - c.C[1]) + c.R[r][2] * (X[2] - c.C[2]);
        double e = 1e3;
        if (Xc[2] > 0) {
          // distortion is applied to the measurement, normalised by the focal length
          const double d = 1 + c.k1 * (mx * mx + my * my) / (c.f * c.f);
          e = std::hypot(c.f * Xc[0] / Xc[2] - mx * d, c.f * Xc[1] / Xc[2] - my * d);
        }
        sum += e;
        ++model.projections;
      }
    }
    model.points = npt;
    model.reprojection_mean = model.projections ? sum / model.projections : 0;
    file.models.push_back(model);
  }
  std::string line;
  std::getline(in, line);
  int listed = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream tail(line);
    tail >> listed;
    for (int index; tail >> index;) file.ply_models.push_back(index);
    break;
  }
  file.ok = int(file.ply_models.size()) == listed;
  return file;
}

// Every model of an NVM file; empty when the file is not one.
inline std::vector<Model> ReadNvm(const std::string& path) { return ReadNvmFile(path).models; }

// True cameras of a synth set by photo name (cameras.txt).
inline std::map<std::string, Camera> ReadTruth(const std::string& path) {
  std::map<std::string, Camera> truth;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Camera c;
    double width, height, cx, cy;
    s >> c.name >> width >> height >> c.f >> cx >> cy >> c.k1;
    for (auto& row : c.R)
      for (double& v : row) s >> v;
    s >> c.C[0] >> c.C[1] >> c.C[2];
    if (s) truth[c.name] = c;
  }
  return truth;
}

// Largest eigenvector of a symmetric 4x4 matrix by Jacobi rotations.
inline void LargestEigenvector4(double A[4][4], double v[4]) {
  double V[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0;
    for (int p = 0; p < 4; ++p)
      for (int q = p + 1; q < 4; ++q) off += A[p][q] * A[p][q];
    if (off < 1e-30) break;
    for (int p = 0; p < 4; ++p)
      for (int q = p + 1; q < 4; ++q) {
        if (std::fabs(A[p][q]) < 1e-300) continue;
        const double theta = (A[q][q] - A[p][p]) / (2 * A[p][q]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 4; ++k) {
          const double akp = A[k][p], akq = A[k][q];
          A[k][p] = c * akp - s * akq;
          A[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 4; ++k) {
          const double apk = A[p][k], aqk = A[q][k];
          A[p][k] = c * apk - s * aqk;
          A[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 4; ++k) {
          const double vkp = V[k][p], vkq = V[k][q];
          V[k][p] = c * vkp - s * vkq;
          V[k][q] = s * vkp + c * vkq;
        }
      }
  }
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (A[i][i] > A[best][best]) best = i;
  for (int i = 0; i < 4; ++i) v[i] = V[i][best];
}

struct Alignment {
  int matched = 0;            // model cameras found in the truth
  double centre_error_max = 0;  // after alignment, as a fraction of the true centres' extent
  double focal_error_max = 0;   // relative
  double k1_error_max = 0;      // absolute
};

// Aligns the model's camera centres to the true ones (Horn's closed form).
inline Alignment AlignToTruth(const Model& model, const std::map<std::string, Camera>& truth) {
  Alignment out;
  std::vector<const Camera*> a, b;
  for (const Camera& c : model.cameras) {
    auto it = truth.find(c.name);
    if (it == truth.end()) continue;
    a.push_back(&c);
    b.push_back(&it->second);
  }
  out.matched = int(a.size());
  if (a.size() < 3) return out;
  const double n = double(a.size());
  double ma[3] = {}, mb[3] = {};
  for (size_t i = 0; i < a.size(); ++i)
    for (int r = 0; r < 3; ++r) ma[r] += a[i]->C[r] / n, mb[r] += b[i]->C[r] / n;
  double S[3][3] = {}, sa = 0, sb = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int r = 0; r < 3; ++r) {
      sa += (a[i]->C[r] - ma[r]) * (a[i]->C[r] - ma[r]);
      sb += (b[i]->C[r] - mb[r]) * (b[i]->C[r] - mb[r]);
      for (int c = 0; c < 3; ++c) S[r][c] += (a[i]->C[r] - ma[r]) * (b[i]->C[c] - mb[c]);
    }
  double N[4][4] = {
      {S[0][0] + S[1][1] + S[2][2], S[1][2] - S[2][1], S[2][0] - S[0][2], S[0][1] - S[1][0]},
      {S[1][2] - S[2][1], S[0][0] - S[1][1] - S[2][2], S[0][1] + S[1][0], S[2][0] + S[0][2]},
      {S[2][0] - S[0][2], S[0][1] + S[1][0], -S[0][0] + S[1][1] - S[2][2], S[1][2] + S[2][1]},
      {S[0][1] - S[1][0], S[2][0] + S[0][2], S[1][2] + S[2][1], -S[0][0] - S[1][1] + S[2][2]}};
  double q[4], R[3][3];
  LargestEigenvector4(N, q);
  QuaternionToRotation(q, R);
  const double scale = sa > 0 ? std::sqrt(sb / sa) : 0;
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (const auto& kv : truth)
    for (int r = 0; r < 3; ++r) lo[r] = std::min(lo[r], kv.second.C[r]), hi[r] = std::max(hi[r], kv.second.C[r]);
  const double extent = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                  (hi[2] - lo[2]) * (hi[2] - lo[2]));
  for (size_t i = 0; i < a.size(); ++i) {
    double d2 = 0;
    for (int r = 0; r < 3; ++r) {
      double x = mb[r];
      for (int c = 0; c < 3; ++c) x += scale * R[r][c] * (a[i]->C[c] - ma[c]);
      d2 += (x - b[i]->C[r]) * (x - b[i]->C[r]);
    }
    out.centre_error_max = std::max(out.centre_error_max, std::sqrt(d2) / extent);
    out.focal_error_max = std::max(out.focal_error_max, std::fabs(a[i]->f / b[i]->f - 1));
    out.k1_error_max = std::max(out.k1_error_max, std::fabs(a[i]->k1 - b[i]->k1));
  }
  return out;
}

}  // namespace sfm_accuracy
