// A matched workspace made from exact cameras: photos of 800 x 600 pixels on
// an arc around a cloud of points, features at the noisy projections of the
// points each photo sees (in a shuffled order per photo), putative matches
// with a share of wrong ones, and every pair verified by the two-view
// matcher itself. For reconstruction tests that compare with the truth.
#ifndef KORV_ENGINE_TESTS_SFMSCENE_H_
#define KORV_ENGINE_TESTS_SFMSCENE_H_

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "geometry/SimpleFit.h"
#include "matching/TwoViewMatcher.h"

namespace korv_test {

struct SfmScene {
  int cameras = 8;
  int points = 400;
  double focal = 1000;
  double step_degrees = 10;   // between neighbouring cameras on the arc
  double view_degrees = 45;   // a point is seen from within this angle of its face
  double noise = 0.5;         // pixels, per coordinate
  double outliers = 0.2;      // wrong putative matches per right one
  int first_group_size = 0;   // > 0: no matches between the first group and the rest
  unsigned seed = 11;

  std::vector<double> truth_centres;          // 3 per camera
  std::vector<std::vector<double>> xyz;       // per point
  std::vector<std::vector<int>> feature_of;   // [camera][point] feature index or -1

  double Angle(int k) const { return k * step_degrees * M_PI / 180; }

  void Build(NViewMatcher& ws) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0, 1);
    std::uniform_real_distribution<double> cube(-2, 2);
    const double arc = Angle(cameras - 1);
    std::uniform_real_distribution<double> face(-0.2, arc + 0.2);
    std::vector<double> facing(points);
    xyz.assign(points, std::vector<double>(3));
    for (int p = 0; p < points; ++p) {
      for (double& c : xyz[p]) c = cube(rng);
      facing[p] = face(rng);
    }
    for (int k = 0; k < cameras; ++k) ws.AddNullImage(("v" + std::to_string(k)).c_str(), focal);
    ws.EnsurePairMatrixSize(ws.image_count());
    truth_centres.assign(3 * cameras, 0);
    feature_of.assign(cameras, std::vector<int>(points, -1));
    for (int k = 0; k < cameras; ++k) {
      const double a = Angle(k);
      const double C[3] = {10 * std::sin(a), 0.8 * ((k % 3) - 1), -10 * std::cos(a)};
      std::copy(C, C + 3, &truth_centres[3 * k]);
      double R[3][3];
      LookAtOrigin(C, R);
      std::vector<int> seen;
      for (int p = 0; p < points; ++p) {
        if (std::fabs(facing[p] - a) * 180 / M_PI < view_degrees) seen.push_back(p);
      }
      std::shuffle(seen.begin(), seen.end(), rng);
      BasicImage& photo = *ws.image_list[k];
      photo.ResizeFeatureData(static_cast<int>(seen.size()), 5);
      for (size_t f = 0; f < seen.size(); ++f) {
        const int p = seen[f];
        feature_of[k][p] = static_cast<int>(f);
        double q[3];
        for (int r = 0; r < 3; ++r) {
          q[r] = 0;
          for (int c = 0; c < 3; ++c) q[r] += R[r][c] * (xyz[p][c] - C[c]);
        }
        float* row = (*photo.locations)[f];
        row[0] = static_cast<float>(focal * q[0] / q[2] + 400 + noise * gauss(rng));
        row[1] = static_cast<float>(focal * q[1] / q[2] + 300 + noise * gauss(rng));
        row[2] = 0;
        row[3] = 2;
        row[4] = 0;
      }
    }
    for (int j = 1; j < cameras; ++j) {
      for (int i = 0; i < j; ++i) {
        if (first_group_size > 0 && (i < first_group_size) != (j < first_group_size)) continue;
        std::vector<int> a, b;
        for (int p = 0; p < points; ++p) {
          if (feature_of[i][p] >= 0 && feature_of[j][p] >= 0) {
            a.push_back(feature_of[i][p]);
            b.push_back(feature_of[j][p]);
          }
        }
        if (a.size() < 20) continue;
        const int ni = ws.image_list[i]->count, nj = ws.image_list[j]->count;
        std::uniform_int_distribution<int> fi(0, ni - 1), fj(0, nj - 1);
        const int wrong = static_cast<int>(outliers * a.size());
        for (int w = 0; w < wrong; ++w) {
          a.push_back(fi(rng));
          b.push_back(fj(rng));
        }
        TwoViewMatcher* m = new TwoViewMatcher(*ws.image_list[i], *ws.image_list[j]);
        delete ws.pair_matrix.at(i, j);  // the workspace's placeholder pair
        ws.pair_matrix.at(i, j) = m;
        const int n = static_cast<int>(a.size());
        m->putative_matches.resize(n, 2);
        for (int k = 0; k < n; ++k) {
          m->putative_matches[0][k] = a[k];
          m->putative_matches[1][k] = b[k];
        }
        m->NM = n;
        // Verified but never saved: the photos have no files.
        m->NF = -1;
        m->ComputeIMatch();
      }
    }
  }

  static void LookAtOrigin(const double C[3], double R[3][3]) {
    double z[3] = {-C[0], -C[1], -C[2]};
    Normalize(z);
    double x[3] = {z[2], 0, -z[0]};
    Normalize(x);
    const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    for (int j = 0; j < 3; ++j) {
      R[0][j] = x[j];
      R[1][j] = y[j];
      R[2][j] = z[j];
    }
  }

  static void Normalize(double v[3]) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) v[k] /= n;
  }

  // Largest distance of the model's camera centres from the true ones after
  // the best similarity, relative to the extent of the true centres; 1e9
  // when fewer than three cameras are placed.
  double CentreError(const NViewMatcher::ModelNV& model) const {
    std::vector<double> est, tru;
    for (int image : model.camera_list) {
      if (image >= cameras) continue;
      est.insert(est.end(), model.camera_matrices[image].center, model.camera_matrices[image].center + 3);
      tru.insert(tru.end(), &truth_centres[3 * image], &truth_centres[3 * image] + 3);
    }
    const int n = static_cast<int>(est.size() / 3);
    if (n < 3) return 1e9;
    std::vector<double> a = est, b = tru;
    double s, R[9], T[3];
    if (!SimpleFit::Similarity3D(a.data(), b.data(), n, s, R, T)) return 1e9;
    double extent = 0, worst = 0;
    for (int k = 0; k < n; ++k) {
      for (int q = 0; q < n; ++q) {
        double d = 0;
        for (int c = 0; c < 3; ++c) d += std::pow(tru[3 * k + c] - tru[3 * q + c], 2);
        extent = std::max(extent, std::sqrt(d));
      }
      double d = 0;
      for (int r = 0; r < 3; ++r) {
        const double x = s * (R[3 * r] * est[3 * k] + R[3 * r + 1] * est[3 * k + 1] + R[3 * r + 2] * est[3 * k + 2]) +
                         T[r];
        d += (x - tru[3 * k + r]) * (x - tru[3 * k + r]);
      }
      worst = std::max(worst, std::sqrt(d));
    }
    return worst / extent;
  }

  // Mean reprojection error in pixels over all observations of live tracks.
  static double MeanReprojectionError(const NViewMatcher::ModelNV& model) {
    double sum = 0;
    int n = 0;
    for (int t = 1; t < model.track_count; ++t) {
      if (model.track_list[t].state <= 0) continue;
      const double* X = model.track_list[t].position;
      const NViewMatcher::ObservationList& list = model.observation_lists[t];
      for (int k = 0; k < list.count; ++k) {
        const NViewMatcher::Observation& o = list.observations[k];
        const PMatrix& c = model.camera_matrices[o.image];
        double p[3];
        for (int i = 0; i < 3; ++i)
          p[i] = c.projection[i][0] * X[0] + c.projection[i][1] * X[1] + c.projection[i][2] * X[2] + c.projection[i][3];
        const double u = p[0] / p[2], v = p[1] / p[2];
        const double s = 1 + c.radial_k1 * (double(o.x) * o.x + double(o.y) * o.y);
        sum += std::hypot(u - o.x * s, v - o.y * s);
        ++n;
      }
    }
    return n ? sum / n : 1e9;
  }
};

}  // namespace korv_test

#endif  // KORV_ENGINE_TESTS_SFMSCENE_H_
