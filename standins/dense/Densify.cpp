/*
 * Turns the sparse Bundler points into a denser set of oriented points by growing a small planar
 * grid around each and keeping grid points that several photos agree on. Densify reads the photos
 * of the chosen cameras in parallel, picks as seeds the sparse points owned by a target camera and
 * seen inside enough frames, grows each seed into its own list, merges the lists in seed order and
 * thins overlaps. GrowSeed fixes a plane per seed, samples a window on it in each photo and keeps
 * a grid point when enough photos correlate with a reference photo. FormatPly and FormatPatches
 * render the result as text.
 */
#include "Densify.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "DenseCommon.h"

namespace dense {

namespace {

constexpr int kNeighbours = 8;  // sparse points that fix a seed's plane
// The grid spans -2..2 steps along each plane axis, so a seed yields at most 25 points.
constexpr int kReach = 2;       // points grown per side of a seed

void Cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A zero or NaN length returns false and leaves v as it was.
bool Normalise(double v[3]) {
  double n = std::sqrt(Dot(v, v));
  if (!(n > 0)) return false;
  for (int k = 0; k < 3; ++k) v[k] /= n;
  return true;
}

// Eigenvector of the smallest eigenvalue of a symmetric 3x3 matrix (Jacobi
// rotations); ratio receives smallest / middle eigenvalue.
void SmallestEigenvector(double A[3][3], double out[3], double& ratio) {
  // V accumulates the rotations; when A is diagonal, its diagonal holds the eigenvalues and V's
  // columns the matching eigenvectors.
  double V[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Cyclic sweeps over the three off-diagonal entries, stopping when their squared sum falls below
  // 1e-30 or after 50 sweeps.
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = A[0][1] * A[0][1] + A[0][2] * A[0][2] + A[1][2] * A[1][2];
    if (off < 1e-30) break;
    for (int p = 0; p < 2; ++p)
      for (int q = p + 1; q < 3; ++q) {
        if (std::fabs(A[p][q]) < 1e-300) continue;
        double theta = (A[q][q] - A[p][p]) / (2 * A[p][q]);
        // t is the smaller root of t^2 + 2 theta t - 1 = 0, the tangent of the rotation that
        // zeroes A[p][q]; c and s are its cosine and sine.
        double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 3; ++k) {
          double akp = A[k][p], akq = A[k][q];
          A[k][p] = c * akp - s * akq;
          A[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {
          double apk = A[p][k], aqk = A[q][k];
          A[p][k] = c * apk - s * aqk;
          A[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          double vkp = V[k][p], vkq = V[k][q];
          V[k][p] = c * vkp - s * vkq;
          V[k][q] = s * vkp + c * vkq;
        }
      }
  }
  int order[3] = {0, 1, 2};
  std::sort(order, order + 3, [&](int a, int b) { return A[a][a] < A[b][b]; });
  for (int k = 0; k < 3; ++k) out[k] = V[k][order[0]];
  double middle = A[order[1]][order[1]];
  // A middle eigenvalue of zero or less gives ratio 1, which FitNormal refuses.
  ratio = middle > 0 ? A[order[0]][order[0]] / middle : 1;
}

// Plane normal from the nearest sparse points; false when they do not lie
// on a plane clearly enough.
bool FitNormal(const DenseExport& scene, int seed, double normal[3]) {
  const double* X = scene.points[seed].X;
  std::vector<std::pair<double, int>> near;
  // Every seed scans all sparse points, so seeding cost grows with the square of the point count.
  near.reserve(scene.points.size());
  for (size_t k = 0; k < scene.points.size(); ++k) {
    if (static_cast<int>(k) == seed) continue;
    const double* Y = scene.points[k].X;
    double d = (X[0] - Y[0]) * (X[0] - Y[0]) + (X[1] - Y[1]) * (X[1] - Y[1]) + (X[2] - Y[2]) * (X[2] - Y[2]);
    near.emplace_back(d, static_cast<int>(k));
  }
  size_t count = std::min<size_t>(kNeighbours, near.size());
  // Fewer than three neighbours cannot fix a plane.
  if (count < 3) return false;
  std::partial_sort(near.begin(), near.begin() + count, near.end());
  double mean[3] = {X[0], X[1], X[2]};
  for (size_t k = 0; k < count; ++k)
    for (int a = 0; a < 3; ++a) mean[a] += scene.points[near[k].second].X[a];
  // Mean and covariance use the seed together with its neighbours, count + 1 points.
  for (int a = 0; a < 3; ++a) mean[a] /= count + 1;
  double C[3][3] = {};
  for (size_t k = 0; k <= count; ++k) {
    const double* Y = k < count ? scene.points[near[k].second].X : X;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) C[a][b] += (Y[a] - mean[a]) * (Y[b] - mean[b]);
  }
  double ratio;
  SmallestEigenvector(C, normal, ratio);
  // The smallest spread must be under a quarter of the middle one: eigenvalues 1, 0.5 and 0.1 give
  // ratio 0.2 and are accepted.
  return ratio < 0.25 && Normalise(normal);
}

// Pairs a camera with its photo at the working level.
struct Sampler {
  const ExportCamera* camera;
  const Photo* photo;
};

// Colour at a full-size pixel position (corner origin, pixel centres at
// half-integers), bilinear on the photo's level grid.
bool Sample(const Photo& photo, double x, double y, float rgb[3]) {
  // Scaling and subtracting half a pixel puts pixel centres on integers: full-size x = 10 at scale
  // 0.25 gives fx = 2.
  double fx = x * photo.scale_x - 0.5, fy = y * photo.scale_y - 0.5;
  if (!(fx >= 0 && fy >= 0 && fx <= photo.width - 1 && fy <= photo.height - 1)) return false;
  // Clamping to width - 2 keeps x0 + 1 on the photo; at fx = width - 1 all weight then falls on
  // x1. A one-pixel-wide photo uses x0 = x1 = 0.
  int x0 = std::min(static_cast<int>(fx), std::max(photo.width - 2, 0));
  int y0 = std::min(static_cast<int>(fy), std::max(photo.height - 2, 0));
  int x1 = std::min(x0 + 1, photo.width - 1), y1 = std::min(y0 + 1, photo.height - 1);
  double ax = fx - x0, ay = fy - y0;
  const unsigned char* p = photo.rgb.data();
  size_t w = photo.width;
  for (int c = 0; c < 3; ++c) {
    double top = (1 - ax) * p[(y0 * w + x0) * 3 + c] + ax * p[(y0 * w + x1) * 3 + c];
    double bottom = (1 - ax) * p[(y1 * w + x0) * 3 + c] + ax * p[(y1 * w + x1) * 3 + c];
    rgb[c] = static_cast<float>((1 - ay) * top + ay * bottom);
  }
  return true;
}

// The window of a candidate point seen by one photo; false when any sample
// falls behind the camera or off the photo.
bool Window(const Sampler& s, const double centre[3], const double u[3], const double v[3], double step,
            int wsize, std::vector<float>& out) {
  // Samples go row by row, three floats each, so windows of two photos pair up sample by sample.
  out.resize(static_cast<size_t>(wsize) * wsize * 3);
  double half = 0.5 * (wsize - 1);
  size_t next = 0;
  for (int j = 0; j < wsize; ++j)
    for (int i = 0; i < wsize; ++i) {
      double a = (i - half) * step, b = (j - half) * step, X[3], x, y, depth;
      for (int k = 0; k < 3; ++k) X[k] = centre[k] + a * u[k] + b * v[k];
      if (!Project(*s.camera, X, x, y, depth) || !Sample(*s.photo, x, y, &out[next])) return false;
      next += 3;
    }
  return true;
}

// Mean-free, unit-length copy; false for a window without texture, whose
// correlation means nothing.
bool Standardise(std::vector<float>& w) {
  double mean = 0, var = 0;
  for (float f : w) mean += f;
  mean /= w.size();
  for (float& f : w) {
    f = static_cast<float>(f - mean);
    var += static_cast<double>(f) * f;
  }
  // Less than about one grey level of spread.
  if (var < w.size()) return false;
  // After this, the dot product of two standardised windows is their normalised cross-correlation,
  // between -1 and 1.
  float scale = static_cast<float>(1 / std::sqrt(var));
  for (float& f : w) f *= scale;
  return true;
}

struct Seed {
  int point;
  std::vector<int> visible;
};

void GrowSeed(const DenseExport& scene, const PmvsOptions& o, const std::vector<Photo>& photos,
              const std::vector<char>& is_target, const Seed& seed, std::vector<DensePoint>& out) {
  const double* X = scene.points[seed.point].X;
  // Fallback normal: towards the cameras that see the point.
  double towards[3] = {0, 0, 0};
  for (int c : seed.visible) {
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = scene.cameras[c].centre[k] - X[k];
    // A camera whose centre coincides with the point has no direction, and the seed is given up.
    if (!Normalise(d)) return;
    for (int k = 0; k < 3; ++k) towards[k] += d[k];
  }
  if (!Normalise(towards)) return;
  double n[3];
  if (!FitNormal(scene, seed.point, n)) std::copy(towards, towards + 3, n);
  // Orients the normal towards the cameras, whichever way the eigenvector came out.
  if (Dot(n, towards) < 0)
    for (double& a : n) a = -a;

  // Reference: the own photo that sees the plane most squarely.
  int ref = -1;
  double best = 0.2;  // nothing more grazing than about 78 degrees
  // Only target cameras may be the reference; the one with the largest cosine between its view
  // direction and the normal wins.
  for (int c : seed.visible) {
    if (!is_target[c]) continue;
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = scene.cameras[c].centre[k] - X[k];
    Normalise(d);
    if (Dot(d, n) > best) best = Dot(d, n), ref = c;
  }
  if (ref < 0) return;
  double x, y, depth;
  if (!Project(scene.cameras[ref], X, x, y, depth) || !(scene.cameras[ref].focal > 0)) return;
  // One pixel of the reference photo at the working level, in model units.
  double step = depth / (scene.cameras[ref].focal * photos[ref].scale_x);
  // Example: depth 10, focal 1000 and scale_x 0.5 give step 0.02; csize 2 then spaces grid points
  // 0.04 apart.
  double spacing = o.csize * step;

  // Plane axes: the reference photo's rows and columns laid onto the plane.
  double row[3] = {scene.cameras[ref].P[0][0], scene.cameras[ref].P[0][1], scene.cameras[ref].P[0][2]};
  double u[3], v[3];
  // v is perpendicular to the normal and to the first row's vector, u completes the frame in the
  // plane; both are unit. A row parallel to the normal gives up the seed.
  Cross(row, n, v);
  if (!Normalise(v)) return;
  Cross(n, v, u);

  // The reference plus at least one matching photo is always required.
  int need = std::max(2, o.min_images);
  std::vector<float> reference, other;
  for (int b = -kReach; b <= kReach; ++b)
    for (int a = -kReach; a <= kReach; ++a) {
      double Y[3];
      for (int k = 0; k < 3; ++k) Y[k] = X[k] + spacing * (a * u[k] + b * v[k]);
      if (!Window({&scene.cameras[ref], &photos[ref]}, Y, u, v, step, o.wsize, reference) ||
          !Standardise(reference))
        continue;
      DensePoint p;
      p.cameras.push_back(ref);
      double score = 0;
      float colour[3] = {0, 0, 0}, c[3];
      // Colour comes from the grid point's own projection, not from the window.
      if (!Project(scene.cameras[ref], Y, x, y, depth) || !Sample(photos[ref], x, y, c)) continue;
      for (int k = 0; k < 3; ++k) colour[k] += c[k];
      for (int cam : seed.visible) {
        if (cam == ref) continue;
        if (!Window({&scene.cameras[cam], &photos[cam]}, Y, u, v, step, o.wsize, other) || !Standardise(other))
          continue;
        double ncc = 0;
        for (size_t k = 0; k < other.size(); ++k) ncc += static_cast<double>(reference[k]) * other[k];
        // Photos below the threshold simply do not count as views of this point.
        if (ncc < o.threshold) continue;
        if (!Project(scene.cameras[cam], Y, x, y, depth) || !Sample(photos[cam], x, y, c)) continue;
        for (int k = 0; k < 3; ++k) colour[k] += c[k];
        p.cameras.push_back(cam);
        score += ncc;
      }
      if (static_cast<int>(p.cameras.size()) < need) continue;
      // Sorted for output, so the reference is no longer necessarily first.
      std::sort(p.cameras.begin(), p.cameras.end());
      float views = static_cast<float>(p.cameras.size());
      for (int k = 0; k < 3; ++k) {
        p.X[k] = Y[k];
        p.normal[k] = static_cast<float>(n[k]);
        p.rgb[k] = static_cast<unsigned char>(std::lround(std::min(255.f, colour[k] / views)));
      }
      // Mean correlation over the matched photos besides the reference; views is at least 2 here,
      // so the division is defined.
      p.score = static_cast<float>(score / (views - 1));
      // The grid spacing, which DropCrowded uses as the point's extent.
      p.size = static_cast<float>(spacing);
      out.push_back(std::move(p));
    }
}

// Keeps, in order, the points that lie no closer than half their spacing
// to a point kept before; neighbouring seeds grow overlapping grids.
void DropCrowded(std::vector<DensePoint>& points) {
  if (points.empty()) return;
  std::vector<float> sizes;
  for (const DensePoint& p : points) sizes.push_back(p.size);
  std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
  // Half the median spacing, with a tiny floor so the division below is defined.
  double cell = std::max(1e-12, 0.5 * sizes[sizes.size() / 2]);
  // Colliding cells only add exact distance checks, so a collision never hides a near point.
  auto key = [](int64_t a, int64_t b, int64_t c) {
    return static_cast<uint64_t>(a) * 73856093u ^ static_cast<uint64_t>(b) * 19349663u ^
           static_cast<uint64_t>(c) * 83492791u;
  };
  std::unordered_map<uint64_t, std::vector<int>> grid;
  std::vector<DensePoint> kept;
  for (DensePoint& p : points) {
    double radius = 0.5 * p.size;
    // Cells enough to cover the radius, at most 4 each way: median size 0.2 gives cell 0.1, and a
    // point of size 0.2 scans 3x3x3 cells.
    int reach = static_cast<int>(std::ceil(radius / cell));
    if (reach > 4) reach = 4;
    int64_t g[3];
    for (int k = 0; k < 3; ++k) {
      // Far-off coordinates share the border cells instead of overflowing.
      double q = std::floor(p.X[k] / cell);
      g[k] = static_cast<int64_t>(std::fmax(-1e15, std::fmin(1e15, q)));
    }
    bool crowded = false;
    for (int64_t a = -reach; a <= reach && !crowded; ++a)
      for (int64_t b = -reach; b <= reach && !crowded; ++b)
        for (int64_t c = -reach; c <= reach && !crowded; ++c) {
          auto it = grid.find(key(g[0] + a, g[1] + b, g[2] + c));
          if (it == grid.end()) continue;
          for (int q : it->second) {
            double d = 0;
            for (int k = 0; k < 3; ++k) d += (p.X[k] - kept[q].X[k]) * (p.X[k] - kept[q].X[k]);
            if (d < radius * radius) {
              crowded = true;
              break;
            }
          }
        }
    if (crowded) continue;
    // Only kept points enter the grid, under their own cell, so earlier points win over later
    // ones.
    grid[key(g[0], g[1], g[2])].push_back(static_cast<int>(kept.size()));
    kept.push_back(std::move(p));
  }
  points.swap(kept);
}

}  // namespace

bool Densify(const DenseExport& scene, const PmvsOptions& o, std::vector<DensePoint>& points) {
  int n = static_cast<int>(scene.cameras.size());
  std::vector<char> is_target(n, 0), is_used(n, 0);
  // Target photos are also read; the others only add views to check against.
  for (int c : o.images) is_target[c] = is_used[c] = 1;
  for (int c : o.others) is_used[c] = 1;

  // Photo sizes first: a seed's photos are those whose frame holds it.
  std::vector<Photo> photos(n);
  std::vector<int> used;
  for (int c = 0; c < n; ++c)
    if (is_used[c]) used.push_back(c);
  std::atomic<bool> ok(true);
  // Each call writes only its own photos slot; ReadPhoto prints its own error, and the atomic flag
  // records any failure.
  ParallelFor(static_cast<int>(used.size()), o.cpus, [&](int k) {
    if (!ReadPhoto(scene.cameras[used[k]].photo, o.level, photos[used[k]])) ok = false;
  });
  if (!ok) return false;

  std::vector<Seed> seeds;
  for (size_t k = 0; k < scene.points.size(); ++k) {
    const SparsePoint& sp = scene.points[k];
    int owner = OwnerCamera(scene, sp);
    if (owner < 0 || !is_target[owner]) continue;
    Seed seed{static_cast<int>(k), {}};
    for (int c : sp.cameras) {
      double x, y, depth;
      const Photo& photo = photos[c];
      // A camera counts as seeing the seed when it is read, the point is in front and it projects
      // within the full-size frame, edges included.
      if (is_used[c] && Project(scene.cameras[c], sp.X, x, y, depth) && x >= 0 && y >= 0 &&
          x <= photo.full_width && y <= photo.full_height)
        seed.visible.push_back(c);
    }
    if (static_cast<int>(seed.visible.size()) >= std::max(2, o.min_images)) seeds.push_back(std::move(seed));
  }

  // Seeds grow in parallel into their own lists, merged in seed order, so
  // the result does not depend on the thread count.
  std::vector<std::vector<DensePoint>> grown(seeds.size());
  ParallelFor(static_cast<int>(seeds.size()), o.cpus,
              [&](int k) { GrowSeed(scene, o, photos, is_target, seeds[k], grown[k]); });
  std::vector<DensePoint> all;
  for (auto& list : grown)
    for (DensePoint& p : list) all.push_back(std::move(p));
  // Seed order decides which overlapping points survive.
  DropCrowded(all);
  points.swap(all);
  return true;
}

// ASCII PLY with position, normal and colour per vertex; values carry nine significant digits.
std::string FormatPly(const std::vector<DensePoint>& points) {
  std::string out =
      "ply\nformat ascii 1.0\nelement vertex " + std::to_string(points.size()) +
      "\nproperty float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\nproperty float nz\n"
      "property uchar diffuse_red\nproperty uchar diffuse_green\nproperty uchar diffuse_blue\nend_header\n";
  char line[256];
  for (const DensePoint& p : points) {
    std::snprintf(line, sizeof(line), "%.9g %.9g %.9g %.9g %.9g %.9g %d %d %d\n", p.X[0], p.X[1], p.X[2],
                  p.normal[0], p.normal[1], p.normal[2], p.rgb[0], p.rgb[1], p.rgb[2]);
    out += line;
  }
  return out;
}

std::string FormatPatches(const std::vector<DensePoint>& points) {
  std::string out = "PATCHES\n" + std::to_string(points.size()) + "\n";
  char line[256];
  for (const DensePoint& p : points) {
    // Each record: position with homogeneous 1, normal with 0, then score, size and 0, then the
    // count and list of cameras.
    std::snprintf(line, sizeof(line), "PATCHS\n%.9g %.9g %.9g 1\n%.9g %.9g %.9g 0\n%.9g %.9g 0\n%zu\n", p.X[0],
                  p.X[1], p.X[2], p.normal[0], p.normal[1], p.normal[2], p.score, p.size, p.cameras.size());
    out += line;
    for (int c : p.cameras) out += std::to_string(c) + " ";
    // An empty second list of photos, then the blank line between records.
    out += "\n0\n\n\n";
  }
  return out;
}

}  // namespace dense
