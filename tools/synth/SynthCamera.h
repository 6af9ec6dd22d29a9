#ifndef KORV_TOOLS_SYNTH_SYNTHCAMERA_H_
#define KORV_TOOLS_SYNTH_SYNTHCAMERA_H_

#include <string>
#include <vector>

#include "tools/synth/SynthMath.h"

// One true camera. X_cam = R * (X - C); the camera looks along +z with x right
// and y down. The ideal normalised point (x, y) = X_cam.xy / X_cam.z relates to
// the measured one (xd, yd) by (x, y) = (xd, yd) * (1 + k1 * (xd^2 + yd^2)),
// distortion on the measurement, and the pixel is u = f * xd + cx,
// v = f * yd + cy, pixel (i, j) having its centre at (i + 0.5, j + 0.5).
struct SynthCamera {
  std::string name;  // photo file name, without folder
  int width = 0, height = 0;
  double f = 0, cx = 0, cy = 0, k1 = 0;
  SynthMat3 R;
  SynthVec3 C;
  int group = 0;      // the scene this camera stands in
  double gain = 1.0;  // exposure factor applied to the rendered colours

  // World direction of the ray through pixel position (u, v), scaled so its
  // camera z component is 1 (the ray parameter is then the depth).
  SynthVec3 PixelRay(double u, double v) const;
  // Pixel position of a world point; false when it lies behind the camera.
  bool Project(const SynthVec3& X, double* u, double* v) const;
};

// Camera looking from `centre` at `target` with world z up, turned by `roll` about its axis.
SynthMat3 LookAtRotation(const SynthVec3& centre, const SynthVec3& target, double roll);

// How the cameras move. Every path keeps cameras outside the boxes of the scene.
struct SynthPathOptions {
  std::string path = "ring";  // "ring": full circle, "arc": part of one, "walk": a line past the boxes
  int count = 24;
  double radius = 4.0;        // ring and arc radius, metres from the scene centre
  double height = 1.6;        // camera height above the floor
  double arc_degrees = 120.0;
  int stray = 0;              // extra views at random places, looking at the clutter
  unsigned seed = 1;
};

// Cameras of one scene whose floor centre is `offset`; `clutter` tests whether
// a place is too close to a box (null: no test).
class SynthScene;
std::vector<SynthCamera> MakeCameraPath(const SynthPathOptions& options, const SynthVec3& offset,
                                        const SynthScene* clutter);

#endif  // KORV_TOOLS_SYNTH_SYNTHCAMERA_H_
