#ifndef KORV_TOOLS_SYNTH_SYNTHSCENE_H_
#define KORV_TOOLS_SYNTH_SYNTHSCENE_H_

#include <cstdint>
#include <vector>

#include "tools/synth/SynthMath.h"

// A colour texture with its mip pyramid, addressed in metres on the face it
// covers. Level 0 texels are `texel` metres wide; texel centres lie at
// half-integer texel coordinates, like pixel centres.
class SynthTexture {
 public:
  int Create(int width, int height, double texel);
  // Fills level 0 with multi-octave colour noise and sharp-edged shapes, then
  // builds the pyramid. Deterministic for a seed.
  void Generate(uint32_t seed, double area);
  // Paints an anti-aliased disc centred at (s, t) metres and rebuilds the pyramid.
  void PaintDisc(double s, double t, double radius, const float rgb[3]);
  // Trilinear sample at (s, t) metres for a footprint of `footprint` metres.
  void Sample(double s, double t, double footprint, float rgb[3]) const;
  int width() const { return width_.empty() ? 0 : width_[0]; }
  int height() const { return height_.empty() ? 0 : height_[0]; }

 private:
  void BuildPyramid();
  void SampleLevel(int level, double s, double t, float rgb[3]) const;

  double texel_ = 0.01;
  std::vector<int> width_, height_;
  std::vector<std::vector<unsigned char>> levels_;  // RGB, rows top to bottom
};

// What a ray hit: distance along the ray (in units of the ray's direction),
// the world point, the box and its face, and the face normal facing the ray.
struct SynthHit {
  double t = 0;
  SynthVec3 point;
  SynthVec3 normal;
  int box = -1;
  int face = -1;
};

// A box turned about the vertical axis. The room is a box seen from inside.
struct SynthBox {
  SynthVec3 centre;
  SynthVec3 half;  // half extents along the box's own axes
  double yaw = 0;
  int inside = 0;  // 1: the room, rays start inside and hit its far walls
  SynthMat3 to_local;  // world-to-box rotation
  double radius = 0;   // of the bounding sphere
  SynthTexture faces[6];  // face 2a + s: axis a, s = 0 for the -a side, 1 for +a
};

struct SynthSceneOptions {
  uint32_t seed = 1;
  SynthVec3 offset;  // where the scene's floor centre lies in the world
  double room_texel = 0.01;  // metres per texel on walls, floor and ceiling
  double box_texel = 0.004;  // metres per texel on the boxes
};

// A room (12 x 12 x 3 m, world z up, floor at z = offset.z) with a few boxes,
// some stacked, near its centre, every face with its own texture. Read-only
// after Build, so any number of threads may cast rays into it.
class SynthScene {
 public:
  static constexpr double kRoomHalf = 6.0;
  static constexpr double kRoomHeight = 3.0;
  // Boxes stay within this distance of the scene centre; cameras farther out never start inside one.
  static constexpr double kClutterRadius = 2.4;

  int Build(const SynthSceneOptions& options);
  // Nearest hit of origin + t * dir for t > 0.
  bool CastRay(const SynthVec3& origin, const SynthVec3& dir, SynthHit* hit) const;
  // Shaded colour (0..255 scale) of a hit seen with a footprint of `footprint` metres.
  void Shade(const SynthHit& hit, double footprint, float rgb[3]) const;
  // Paints a marker disc on the face that holds `point`; 0 when no face holds it.
  int PaintMarker(const SynthVec3& point, double radius, const float rgb[3]);
  bool InsideClutter(const SynthVec3& point, double margin) const;
  const SynthVec3& offset() const { return offset_; }
  const std::vector<SynthBox>& boxes() const { return boxes_; }

 private:
  void AddBox(const SynthVec3& centre, const SynthVec3& half, double yaw, int inside, double texel, uint32_t seed);
  bool FaceCoords(int box, const SynthVec3& local, int face, double* s, double* t) const;

  SynthVec3 offset_;
  std::vector<SynthBox> boxes_;
};

#endif  // KORV_TOOLS_SYNTH_SYNTHSCENE_H_
