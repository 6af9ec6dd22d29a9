/*
 * Builds and queries the synthetic room: textured boxes whose six faces each carry a procedurally
 * generated colour texture with a mip pyramid. Build places the room box and clutter boxes from a
 * seeded generator, and AddBox creates and fills each face texture. CastRay finds the nearest face
 * with slab tests in each box's local frame; Shade turns that hit into face coordinates in metres
 * and samples the texture by footprint. PaintMarker rewrites a face texture and its pyramid, so it
 * must finish before threads cast rays.
 */
#include "tools/synth/SynthScene.h"

#include <algorithm>
#include <cmath>

#include "tools/synth/SynthRandom.h"

namespace {

const double kPi = 3.14159265358979323846;

// Rounds to nearest and saturates, so values beyond 0..255 clip instead of wrapping.
unsigned char ToByte(float v) {
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<unsigned char>(v + 0.5f);
}

}  // namespace

// Allocates level 0 only, in mid grey; a non-positive or NaN size or texel returns 0 and changes
// nothing.
int SynthTexture::Create(int width, int height, double texel) {
  if (width < 1 || height < 1 || !(texel > 0)) return 0;
  texel_ = texel;
  width_.assign(1, width);
  height_.assign(1, height);
  levels_.assign(1, std::vector<unsigned char>(static_cast<size_t>(width) * height * 3, 128));
  return 1;
}

void SynthTexture::Generate(uint32_t seed, double area) {
  if (levels_.empty()) return;
  SynthRandom rng(seed);
  const int w = width_[0], h = height_[0];
  // top counts halvings until the larger side is at most 4: for 100 x 60, 100 >> 4 = 6 and 100 >>
  // 5 = 3, so top = 5.
  int top = 0;
  while ((std::max(w, h) >> top) > 4) ++top;

  // Coarse to fine: upsample the sum so far and add fresh noise, so every
  // octave from the whole face down to one texel carries detail.
  float base[3];
  for (float& b : base) b = static_cast<float>(rng.Uniform(85.0, 170.0));
  int cw = (w >> top) + 2, ch = (h >> top) + 2;
  std::vector<float> cur, next;
  // Each call draws three numbers, a luminance and two chroma offsets, so the order of calls fixes
  // the texture for a seed.
  auto add_noise = [&rng](float* rgb, float amplitude) {
    float lum = static_cast<float>(rng.Uniform(-1.0, 1.0));
    float c1 = static_cast<float>(rng.Uniform(-1.0, 1.0));
    float c2 = static_cast<float>(rng.Uniform(-1.0, 1.0));
    rgb[0] += amplitude * (lum + 0.45f * c1);
    rgb[1] += amplitude * (lum - 0.25f * c1 + 0.4f * c2);
    rgb[2] += amplitude * (lum - 0.25f * c1 - 0.4f * c2);
  };
  // With top = 5 the finest octave adds noise of amplitude 55 * 0.88^5, about 29.
  const float coarse_amplitude = 55.0f, decay = 0.88f;
  cur.assign(static_cast<size_t>(cw) * ch * 3, 0.0f);
  for (int i = 0; i < cw * ch; ++i) {
    for (int c = 0; c < 3; ++c) cur[i * 3 + c] = base[c];
    add_noise(&cur[i * 3], coarse_amplitude);
  }
  float amplitude = coarse_amplitude;
  for (int level = top - 1; level >= 0; --level) {
    amplitude *= decay;
    const int nw = (w >> level) + 2, nh = (h >> level) + 2;
    next.assign(static_cast<size_t>(nw) * nh * 3, 0.0f);
    for (int y = 0; y < nh; ++y) {
      // Fine cell centres map to coarse coordinates at half scale: x = 0 gives -0.25, so x0 = -1
      // clamps to 0 with fx = 0.75; x = 3 gives 1.25, x0 = 1, fx = 0.25.
      double cy = (y + 0.5) * 0.5 - 0.5;
      int y0 = static_cast<int>(std::floor(cy));
      float fy = static_cast<float>(cy - y0);
      int ya = std::clamp(y0, 0, ch - 1), yb = std::clamp(y0 + 1, 0, ch - 1);
      for (int x = 0; x < nw; ++x) {
        double cx = (x + 0.5) * 0.5 - 0.5;
        int x0 = static_cast<int>(std::floor(cx));
        float fx = static_cast<float>(cx - x0);
        int xa = std::clamp(x0, 0, cw - 1), xb = std::clamp(x0 + 1, 0, cw - 1);
        float* out = &next[(static_cast<size_t>(y) * nw + x) * 3];
        for (int c = 0; c < 3; ++c) {
          float a = cur[(ya * cw + xa) * 3 + c], b = cur[(ya * cw + xb) * 3 + c];
          float d = cur[(yb * cw + xa) * 3 + c], e = cur[(yb * cw + xb) * 3 + c];
          out[c] = (a * (1 - fx) + b * fx) * (1 - fy) + (d * (1 - fx) + e * fx) * fy;
        }
        add_noise(out, amplitude);
      }
    }
    cur.swap(next);
    cw = nw;
    ch = nh;
  }

  // Sharp-edged shapes of random size, place and colour give corners and
  // blobs that noise alone lacks; nothing repeats, so matching stays unique.
  const int shapes = 3 + static_cast<int>(area * 10.0);
  for (int k = 0; k < shapes; ++k) {
    // Radius is log-uniform from 0.015 to 0.3 metres, so each doubling of size is equally likely,
    // then converted to texels.
    const double radius = std::exp(rng.Uniform(std::log(0.015), std::log(0.3))) / texel_;
    const double px = rng.Uniform(0.0, w), py = rng.Uniform(0.0, h);
    const int is_disc = rng.Uniform() < 0.4;
    const double angle = rng.Uniform(0.0, kPi), aspect = rng.Uniform(0.3, 1.0);
    const double ca = std::cos(angle), sa = std::sin(angle);
    float colour[3];
    for (float& c : colour) c = static_cast<float>(rng.Uniform(30.0, 225.0));
    const int x0 = std::max(0, static_cast<int>(px - radius) - 1), x1 = std::min(w - 1, static_cast<int>(px + radius) + 1);
    const int y0 = std::max(0, static_cast<int>(py - radius) - 1), y1 = std::min(h - 1, static_cast<int>(py + radius) + 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const double dx = x + 0.5 - px, dy = y + 0.5 - py;
        bool in;
        // A disc, or a rectangle rotated by angle with half sides radius and radius * aspect,
        // tested by projecting the offset onto its two axes.
        if (is_disc) {
          in = dx * dx + dy * dy <= radius * radius;
        } else {
          in = std::fabs(dx * ca + dy * sa) <= radius && std::fabs(-dx * sa + dy * ca) <= radius * aspect;
        }
        if (!in) continue;
        // The padded grid's row stride is cw, which is w + 2 here.
        float* texel = &cur[(static_cast<size_t>(y) * cw + x) * 3];
        for (int c = 0; c < 3; ++c) texel[c] = 0.8f * colour[c] + 0.2f * texel[c];
      }
    }
  }

  std::vector<unsigned char>& out = levels_[0];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        out[(static_cast<size_t>(y) * w + x) * 3 + c] = ToByte(cur[(static_cast<size_t>(y) * cw + x) * 3 + c]);
  BuildPyramid();
}

// Blends each texel near the disc by the share of its 16 sub-samples inside it: a texel with 8
// inside takes half the colour. Does nothing before Create.
void SynthTexture::PaintDisc(double s, double t, double radius, const float rgb[3]) {
  if (levels_.empty()) return;
  const int w = width_[0], h = height_[0];
  const double px = s / texel_, py = t / texel_, r = radius / texel_;
  const int x0 = std::max(0, static_cast<int>(px - r) - 1), x1 = std::min(w - 1, static_cast<int>(px + r) + 1);
  const int y0 = std::max(0, static_cast<int>(py - r) - 1), y1 = std::min(h - 1, static_cast<int>(py + r) + 1);
  std::vector<unsigned char>& texels = levels_[0];
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // Coverage from 4 x 4 sub-texels keeps the disc's centroid where it belongs.
      int covered = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          const double dx = x + (i + 0.5) / 4 - px, dy = y + (j + 0.5) / 4 - py;
          covered += dx * dx + dy * dy <= r * r;
        }
      if (covered == 0) continue;
      const float a = covered / 16.0f;
      unsigned char* texel = &texels[(static_cast<size_t>(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) texel[c] = ToByte(a * rgb[c] + (1 - a) * texel[c]);
    }
  }
  BuildPyramid();
}

// Keeps level 0 and halves, rounding up, until 1 x 1, averaging 2 x 2 blocks with rounding; an odd
// last row or column is reused by clamping. A 5 x 3 level gives 3 x 2, then 2 x 1, then 1 x 1.
void SynthTexture::BuildPyramid() {
  levels_.resize(1);
  width_.resize(1);
  height_.resize(1);
  while (width_.back() > 1 || height_.back() > 1) {
    const int pw = width_.back(), ph = height_.back();
    const int w = std::max(1, (pw + 1) / 2), h = std::max(1, (ph + 1) / 2);
    std::vector<unsigned char> level(static_cast<size_t>(w) * h * 3);
    const std::vector<unsigned char>& prev = levels_.back();
    for (int y = 0; y < h; ++y) {
      const int ya = std::min(2 * y, ph - 1), yb = std::min(2 * y + 1, ph - 1);
      for (int x = 0; x < w; ++x) {
        const int xa = std::min(2 * x, pw - 1), xb = std::min(2 * x + 1, pw - 1);
        for (int c = 0; c < 3; ++c) {
          const int sum = prev[(static_cast<size_t>(ya) * pw + xa) * 3 + c] + prev[(static_cast<size_t>(ya) * pw + xb) * 3 + c] +
                          prev[(static_cast<size_t>(yb) * pw + xa) * 3 + c] + prev[(static_cast<size_t>(yb) * pw + xb) * 3 + c];
          level[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>((sum + 2) / 4);
        }
      }
    }
    levels_.push_back(std::move(level));
    width_.push_back(w);
    height_.push_back(h);
  }
}

// Level l texels are texel * 2^l wide; subtracting 0.5 puts texel centres at integers, so s =
// 0.015 with texel 0.01 gives x = 1.0, texel 1 exactly. Indices are limited to [-1, w] before the
// int cast and then clamped, so points off the face take edge texels.
void SynthTexture::SampleLevel(int level, double s, double t, float rgb[3]) const {
  const int w = width_[level], h = height_[level];
  const double scale = texel_ * static_cast<double>(1 << level);
  const double x = s / scale - 0.5, y = t / scale - 0.5;
  const double xf = std::floor(x), yf = std::floor(y);
  const float fx = static_cast<float>(x - xf), fy = static_cast<float>(y - yf);
  const int xi = static_cast<int>(std::max(-1.0, std::min(xf, static_cast<double>(w)))),
            yi = static_cast<int>(std::max(-1.0, std::min(yf, static_cast<double>(h))));
  const int xa = std::clamp(xi, 0, w - 1), xb = std::clamp(xi + 1, 0, w - 1);
  const int ya = std::clamp(yi, 0, h - 1), yb = std::clamp(yi + 1, 0, h - 1);
  const unsigned char* p = levels_[level].data();
  for (int c = 0; c < 3; ++c) {
    const float a = p[(static_cast<size_t>(ya) * w + xa) * 3 + c], b = p[(static_cast<size_t>(ya) * w + xb) * 3 + c];
    const float d = p[(static_cast<size_t>(yb) * w + xa) * 3 + c], e = p[(static_cast<size_t>(yb) * w + xb) * 3 + c];
    rgb[c] = (a * (1 - fx) + b * fx) * (1 - fy) + (d * (1 - fx) + e * fx) * fy;
  }
}

// Picks the level by log2 of footprint over texel and blends the two nearest: footprint 0.03 with
// texel 0.01 gives lod about 1.58, mixing levels 1 and 2 at 0.58. Beyond the top both samples come
// from the top level.
void SynthTexture::Sample(double s, double t, double footprint, float rgb[3]) const {
  const int top = static_cast<int>(levels_.size()) - 1;
  const double lod = footprint > texel_ ? std::log2(footprint / texel_) : 0.0;
  if (lod <= 0.0 || top == 0) {
    SampleLevel(0, s, t, rgb);
    return;
  }
  const int l0 = std::min(static_cast<int>(lod), top), l1 = std::min(l0 + 1, top);
  const float f = static_cast<float>(std::min(1.0, lod - l0));
  float a[3], b[3];
  SampleLevel(l0, s, t, a);
  SampleLevel(l1, s, t, b);
  for (int c = 0; c < 3; ++c) rgb[c] = a[c] * (1 - f) + b[c] * f;
}

// Face 2a + s spans axes u = a + 1 and v = a + 2 (mod 3) with at least 2 x 2 texels; each face's
// seed mixes the scene seed, the box count including this box, and the face number.
void SynthScene::AddBox(const SynthVec3& centre, const SynthVec3& half, double yaw, int inside, double texel,
                        uint32_t seed) {
  boxes_.emplace_back();
  SynthBox& box = boxes_.back();
  box.centre = centre;
  box.half = half;
  box.yaw = yaw;
  box.inside = inside;
  box.to_local = RotationAboutZ(-yaw);
  box.radius = Norm(half);
  for (int face = 0; face < 6; ++face) {
    const int a = face / 2, u = (a + 1) % 3, v = (a + 2) % 3;
    const int w = std::max(2, static_cast<int>(std::ceil(2 * half[u] / texel)));
    const int h = std::max(2, static_cast<int>(std::ceil(2 * half[v] / texel)));
    box.faces[face].Create(w, h, texel);
    box.faces[face].Generate(seed * 7919u + static_cast<uint32_t>(boxes_.size() * 6 + face), 4 * half[u] * half[v]);
  }
}

// Clears earlier boxes, so Build may run again; box 0 is always the room, with its floor at
// offset.z.
int SynthScene::Build(const SynthSceneOptions& options) {
  boxes_.clear();
  offset_ = options.offset;
  SynthRandom rng(options.seed);
  AddBox(offset_ + SynthVec3(0, 0, kRoomHeight / 2), SynthVec3(kRoomHalf, kRoomHalf, kRoomHeight / 2), 0, 1,
         options.room_texel, options.seed);

  // Floor boxes placed by rejection within the clutter radius, a pillar among them.
  struct Footprint {
    double x, y, r;
  };
  std::vector<Footprint> placed;
  std::vector<int> floor_boxes;
  const int wanted = 7;
  // Up to 2000 tries for 7 boxes, so fewer may result; the fourth box accepted is the pillar, and
  // rejected tries still draw numbers, so the layout depends only on the seed.
  for (int tries = 0; tries < 2000 && static_cast<int>(placed.size()) < wanted; ++tries) {
    const bool pillar = placed.size() == 3;
    SynthVec3 half(rng.Uniform(0.2, 0.6), rng.Uniform(0.2, 0.6), rng.Uniform(0.2, 0.7));
    if (pillar) half = SynthVec3(rng.Uniform(0.15, 0.25), rng.Uniform(0.15, 0.25), rng.Uniform(1.0, 1.3));
    const double r = std::sqrt(half.x * half.x + half.y * half.y);
    const double dist = rng.Uniform(0.0, 1.9), angle = rng.Uniform(0.0, 2 * kPi), yaw = rng.Uniform(0.0, kPi);
    const double x = dist * std::cos(angle), y = dist * std::sin(angle);
    // Keeps each footprint circle within kClutterRadius, so dist 1.9 with r 0.6 reaches 2.5 and is
    // rejected; circles also keep a 0.08 gap between them.
    if (dist + r > kClutterRadius) continue;
    bool clear = true;
    for (const Footprint& f : placed) clear = clear && std::hypot(f.x - x, f.y - y) > f.r + r + 0.08;
    if (!clear) continue;
    placed.push_back({x, y, r});
    floor_boxes.push_back(static_cast<int>(boxes_.size()));
    AddBox(offset_ + SynthVec3(x, y, half.z), half, yaw, 0, options.box_texel, options.seed);
  }
  // Stacked boxes for depth steps; a box's copy is taken since AddBox grows the list.
  for (int k = 0; k < 2 && k < static_cast<int>(floor_boxes.size()); ++k) {
    // The first top box rests on the first floor box, the second on the last; a base taller than
    // 1.8, such as the pillar, gets none.
    const SynthBox base = boxes_[floor_boxes[k == 0 ? 0 : floor_boxes.size() - 1]];
    if (base.half.z > 0.9) continue;
    const double m = std::min(base.half.x, base.half.y) * 0.8;
    // Top box no wider than 80% of the base's smaller half extent, resting on its top face and
    // turned up to 0.6 rad from it.
    SynthVec3 half(rng.Uniform(0.4, 1.0) * m, rng.Uniform(0.4, 1.0) * m, rng.Uniform(0.1, 0.35));
    SynthVec3 centre = base.centre;
    centre.z += base.half.z + half.z;
    AddBox(centre, half, base.yaw + rng.Uniform(-0.6, 0.6), 0, options.box_texel, options.seed);
  }
  return 1;
}

// Keeps the smallest t above 1e-9 over all boxes: a clutter box counts where the ray enters, the
// room where it leaves, since rays start inside it. hit is overwritten at each closer hit, and the
// point is set once at the end.
bool SynthScene::CastRay(const SynthVec3& origin, const SynthVec3& dir, SynthHit* hit) const {
  bool found = false;
  double best = 1e300;
  const double dd = Dot(dir, dir);
  for (size_t b = 0; b < boxes_.size(); ++b) {
    const SynthBox& box = boxes_[b];
    if (!box.inside) {
      // Bounding sphere first: most rays miss most boxes.
      const SynthVec3 oc = box.centre - origin;
      // tc is the ray parameter nearest the sphere centre and reach the radius in units of t; the
      // box is skipped if its sphere lies behind the origin, beyond the best hit, or off the ray's
      // line.
      const double tc = Dot(oc, dir) / dd, reach = box.radius / std::sqrt(dd);
      if (tc + reach < 0 || tc - reach > best || Dot(oc, oc) - tc * tc * dd > box.radius * box.radius) continue;
    }
    const SynthVec3 o = box.to_local * (origin - box.centre);
    const SynthVec3 d = box.to_local * dir;
    double t_in = -1e300, t_out = 1e300;
    int face_in = -1, face_out = -1;
    bool missed = false;
    // Slab test on local axis a: a ray parallel to it misses if it starts outside; otherwise the
    // two plane crossings narrow [t_in, t_out], remembering face 2a for the -a plane and 2a + 1
    // for +a.
    auto slab = [&](double oa, double da, double ha, int a) {
      if (std::fabs(da) < 1e-15) {
        missed = missed || std::fabs(oa) > ha;
        return;
      }
      const double inv = 1.0 / da;
      double t0 = (-ha - oa) * inv, t1 = (ha - oa) * inv;
      int f0 = 2 * a, f1 = 2 * a + 1;
      if (t0 > t1) {
        std::swap(t0, t1);
        std::swap(f0, f1);
      }
      if (t0 > t_in) t_in = t0, face_in = f0;
      if (t1 < t_out) t_out = t1, face_out = f1;
    };
    slab(o.x, d.x, box.half.x, 0);
    slab(o.y, d.y, box.half.y, 1);
    slab(o.z, d.z, box.half.z, 2);
    if (missed || t_in > t_out) continue;
    double t;
    int face;
    if (box.inside) {
      t = t_out;
      face = face_out;
    } else {
      t = t_in;
      face = face_in;
    }
    // face stays -1 only if the ray is parallel to all three axes, so no plane bounds the
    // interval.
    if (!(t > 1e-9) || t >= best || face < 0) continue;
    best = t;
    found = true;
    hit->t = t;
    hit->box = static_cast<int>(b);
    hit->face = face;
    SynthVec3 n;
    n[face / 2] = (face % 2) ? 1.0 : -1.0;
    if (box.inside) n = -1.0 * n;
    hit->normal = box.to_local.TransposeTimes(n);
  }
  if (found) hit->point = origin + hit->t * dir;
  return found;
}

// s and t run from the face's minimum corner along u and v, as in AddBox's texture layout: face 0
// of a box with half (0.5, 0.3, 0.2) at local y = z = 0 gives s = 0.3, t = 0.2.
bool SynthScene::FaceCoords(int box, const SynthVec3& local, int face, double* s, double* t) const {
  const SynthBox& b = boxes_[box];
  const int a = face / 2, u = (a + 1) % 3, v = (a + 2) % 3;
  *s = local[u] + b.half[u];
  *t = local[v] + b.half[v];
  return true;
}

void SynthScene::Shade(const SynthHit& hit, double footprint, float rgb[3]) const {
  const SynthBox& box = boxes_[hit.box];
  const SynthVec3 local = box.to_local * (hit.point - box.centre);
  double s, t;
  FaceCoords(hit.box, local, hit.face, &s, &t);
  box.faces[hit.face].Sample(s, t, footprint, rgb);
  // Light fixed in the world, so a face looks the same from every camera.
  static const SynthVec3 light = Normalized(SynthVec3(0.35, -0.25, 0.9));
  // Faces turned away from the light keep 55% of their colour.
  const float shade = static_cast<float>(0.55 + 0.45 * std::max(0.0, Dot(hit.normal, light)));
  for (int c = 0; c < 3; ++c) rgb[c] *= shade;
}

// Paints only the first face, in box order, whose plane lies within 1e-7 of the point and whose
// extent holds it, even where faces meet.
int SynthScene::PaintMarker(const SynthVec3& point, double radius, const float rgb[3]) {
  for (size_t b = 0; b < boxes_.size(); ++b) {
    SynthBox& box = boxes_[b];
    const SynthVec3 local = box.to_local * (point - box.centre);
    for (int face = 0; face < 6; ++face) {
      const int a = face / 2;
      const double plane = (face % 2) ? box.half[a] : -box.half[a];
      if (std::fabs(local[a] - plane) > 1e-7) continue;
      const int u = (a + 1) % 3, v = (a + 2) % 3;
      if (std::fabs(local[u]) > box.half[u] + 1e-9 || std::fabs(local[v]) > box.half[v] + 1e-9) continue;
      double s, t;
      FaceCoords(static_cast<int>(b), local, face, &s, &t);
      box.faces[face].PaintDisc(s, t, radius, rgb);
      return 1;
    }
  }
  return 0;
}

// True when the point is strictly inside some clutter box grown by margin on every side; the room
// is ignored.
bool SynthScene::InsideClutter(const SynthVec3& point, double margin) const {
  for (const SynthBox& box : boxes_) {
    if (box.inside) continue;
    const SynthVec3 local = box.to_local * (point - box.centre);
    if (std::fabs(local.x) < box.half.x + margin && std::fabs(local.y) < box.half.y + margin &&
        std::fabs(local.z) < box.half.z + margin)
      return true;
  }
  return false;
}
