/*
 * Implements the true-camera model and the camera layouts. PixelRay applies the measurement-side
 * distortion directly, while Project inverts it by Newton's method. LookAtRotation stacks a
 * camera's axes as rows. MakeCameraPath draws every random value from one generator seeded from
 * options.seed, so equal options give equal cameras.
 */
#include "tools/synth/SynthCamera.h"

#include <cmath>

#include "tools/synth/SynthRandom.h"
#include "tools/synth/SynthScene.h"

namespace {
const double kPi = 3.14159265358979323846;
}

SynthVec3 SynthCamera::PixelRay(double u, double v) const {
  // Pixel to normalised measured coordinates. The factor s gives the ideal point at depth 1, and
  // Rᵀ turns that direction into the world; C is not added.
  const double xd = (u - cx) / f, yd = (v - cy) / f;
  const double s = 1.0 + k1 * (xd * xd + yd * yd);
  return R.TransposeTimes(SynthVec3(xd * s, yd * s, 1.0));
}

bool SynthCamera::Project(const SynthVec3& X, double* u, double* v) const {
  const SynthVec3 p = R * (X - C);
  // Written as a negation so that a NaN depth is rejected as well.
  if (!(p.z > 1e-12)) return false;
  const double x = p.x / p.z, y = p.y / p.z;
  const double rho = std::sqrt(x * x + y * y);
  double r = rho;
  // Newton on r * (1 + k1 r^2) = rho; a few steps reach machine precision
  // for the small distortions photos have.
  if (k1 != 0.0 && rho > 0.0) {
    for (int i = 0; i < 30; ++i) {
      const double g = r * (1.0 + k1 * r * r) - rho, dg = 1.0 + 3.0 * k1 * r * r;
      // A non-positive derivative means that r(1 + k1r²) no longer grows, so no unique measured
      // radius exists and the point is rejected.
      if (dg <= 0.0) return false;
      const double step = g / dg;
      r -= step;
      if (std::fabs(step) < 1e-15 * (1.0 + rho)) break;
    }
  }
  // r/rho shrinks or stretches the ideal point to the measured one. A point on the axis, or k1 =
  // 0, keeps scale 1.
  const double scale = rho > 0.0 ? r / rho : 1.0;
  *u = f * x * scale + cx;
  *v = f * y * scale + cy;
  return true;
}

SynthMat3 LookAtRotation(const SynthVec3& centre, const SynthVec3& target, double roll) {
  const SynthVec3 z = Normalized(target - centre);
  // Camera x is perpendicular to the viewing direction and to world z. Looking straight along
  // world z makes this cross product zero.
  SynthVec3 x = Normalized(Cross(z, SynthVec3(0, 0, 1)));
  SynthVec3 y = Cross(z, x);  // down, since world z is up
  const double c = std::cos(roll), s = std::sin(roll);
  // The roll turns x and y within their plane.
  const SynthVec3 xr = c * x + s * y, yr = c * y - s * x;
  SynthMat3 r;
  // Rows hold the camera axes in world coordinates, so R·(X − C) gives coordinates along them.
  for (int j = 0; j < 3; ++j) {
    r.m[0][j] = xr[j];
    r.m[1][j] = yr[j];
    r.m[2][j] = z[j];
  }
  return r;
}

std::vector<SynthCamera> MakeCameraPath(const SynthPathOptions& options, const SynthVec3& offset,
                                        const SynthScene* clutter) {
  // The seed is mixed before use, so neighbouring seeds do not start nearby streams.
  SynthRandom rng(options.seed * 2654435761u + 17u);
  std::vector<SynthCamera> cameras;
  auto add = [&](const SynthVec3& centre, const SynthVec3& target) {
    SynthCamera camera;
    camera.C = offset + centre;
    // Every camera gets a roll of up to ±0.04 radians.
    camera.R = LookAtRotation(camera.C, offset + target, rng.Uniform(-0.04, 0.04));
    cameras.push_back(camera);
  };
  const int n = options.count;
  for (int i = 0; i < n; ++i) {
    const double jitter_h = rng.Uniform(-0.15, 0.15);
    const SynthVec3 target(rng.Uniform(-0.2, 0.2), rng.Uniform(-0.2, 0.2), 0.6 + rng.Uniform(-0.1, 0.1));
    if (options.path == "walk") {
      // Along the line x = -radius, looking ahead and in toward the boxes.
      const double y = n > 1 ? -4.5 + 9.0 * i / (n - 1) : 0.0;
      add(SynthVec3(-options.radius, y, options.height + jitter_h),
          SynthVec3(-options.radius + 3.0, y + 2.5, 0.8 + rng.Uniform(-0.1, 0.1)));
    } else {
      double angle;
      if (options.path == "arc") {
        const double arc = options.arc_degrees * kPi / 180.0;
        // The arc is centred on −π/2. For example, 120° and n = 3 give −150°, −90° and −30°.
        angle = -kPi / 2 + (n > 1 ? -arc / 2 + arc * i / (n - 1) : 0.0);
      } else {
        // i/n stays below 1, so the ring never repeats its first angle.
        angle = -kPi / 2 + 2 * kPi * i / n;
      }
      angle += rng.Uniform(-0.01, 0.01);
      const double r = options.radius + rng.Uniform(-0.1, 0.1);
      add(SynthVec3(r * std::cos(angle), r * std::sin(angle), options.height + jitter_h), target);
    }
  }
  for (int k = 0; k < options.stray; ++k) {
    // A stray camera that lands inside the clutter on all 100 tries is dropped, so fewer than
    // count + stray cameras can come back.
    for (int tries = 0; tries < 100; ++tries) {
      const double angle = rng.Uniform(0.0, 2 * kPi), r = rng.Uniform(SynthScene::kClutterRadius + 0.4, 5.0);
      const SynthVec3 centre(r * std::cos(angle), r * std::sin(angle), rng.Uniform(0.9, 2.2));
      if (clutter && clutter->InsideClutter(offset + centre, 0.3)) continue;
      add(centre, SynthVec3(rng.Uniform(-1.0, 1.0), rng.Uniform(-1.0, 1.0), rng.Uniform(0.2, 1.0)));
      break;
    }
  }
  return cameras;
}
