/*
 * Turns photo and cell sizes into plain numbers: the texture plan, the choice of drawing path,
 * letter-box rectangles and thumbnail crops. PlanTexture rounds both sides up to powers of two.
 * While the rounded size exceeds the cap, it halves storage, upload and scale together, then
 * settles each side with KeepOneTexel.
 */
#include "views/math/PhotoTextureMath.h"

#include <algorithm>
#include <cmath>

namespace {

const int kTextureCap = 2048;
const double kThumbnailScreenPixels = 131072;
const int kHugeSide = 4096;

// One side of the plan after halving. A long thin photo's short side can
// halve below one texel: it keeps one, which stands for the whole side, and
// the side's texture size becomes what puts the photo's far edge at that
// texel's far edge.
void KeepOneTexel(int size, int scale, int* texture, int* storage, int* upload, int* source) {
  // A side with at least one upload texel only needs its source span: upload x scale, which can
  // fall short of size when size is no multiple of scale.
  if (*upload >= 1) {
    *source = *upload * scale;
    return;
  }
  *storage = std::max(*storage, 1);
  *upload = 1;
  *source = std::max(size, 1);
  *texture = *source * *storage;
}

}  // namespace

int TexRoundUp(int n) {
  int p = 1;
  while (p < n && p < (1 << 30)) p <<= 1;
  return p;
}

TexturePlan PlanTexture(int width, int height, int max_texture_size) {
  TexturePlan plan;
  plan.texture_width = TexRoundUp(width);
  plan.texture_height = TexRoundUp(height);
  plan.storage_width = plan.texture_width;
  plan.storage_height = plan.texture_height;
  plan.scale = 1;
  plan.upload_width = width;
  plan.upload_height = height;
  // The cap is the smaller of 2048 and the driver's limit, and never below 1, so the halving loop
  // always ends.
  const int m = std::max(1, std::min(max_texture_size, kTextureCap));
  if (width > m || height > m) {
    // Example with cap 2048 and width 2049: rounded 4096, halved once to storage 2048, upload
    // 1024, scale 2; KeepOneTexel then gives source 2048, so one column is cut.
    while (plan.storage_width > m || plan.storage_height > m) {
      plan.storage_width /= 2;
      plan.storage_height /= 2;
      plan.upload_width /= 2;
      plan.upload_height /= 2;
      plan.scale *= 2;
    }
  }
  KeepOneTexel(width, plan.scale, &plan.texture_width, &plan.storage_width, &plan.upload_width, &plan.source_width);
  KeepOneTexel(height, plan.scale, &plan.texture_height, &plan.storage_height, &plan.upload_height,
               &plan.source_height);
  // The texture sizes are at least 1 here, so the guards only matter if KeepOneTexel changes.
  plan.far_s = plan.texture_width > 0 ? double(width) / plan.texture_width : 0;
  plan.far_t = plan.texture_height > 0 ? double(height) / plan.texture_height : 0;
  return plan;
}

bool DrawFromThumbnail(double zoom, int width, int height) {
  const double area = double(width) * height;
  // The same as area x zoom² < 131072. A 1024 x 1024 photo uses its thumbnail below zoom ≈ 0.354;
  // zero or negative area never does.
  return area > 0 && zoom < std::sqrt(kThumbnailScreenPixels / area);
}

bool DrawPixelsDirectly(bool enabled, int texture_width, int texture_height, int width, int height, double zoom) {
  return enabled && std::max(texture_width, texture_height) > kHugeSide &&
         std::max(width, height) * zoom > kHugeSide;
}

CellRect LetterBox(int w, int h, int W, int H) {
  int f = 0, g = 0;
  if (W > 0 && H > 0) {
    // The photo is relatively narrower than the cell, so the margins f go left and right. For
    // example, a 256 x 192 cell and a square photo give f = 32 and x from 32 to 224.
    if (long(h) * W < long(w) * H)
      f = int((w - long(h) * W / H) / 2);
    else
      g = int((h - long(w) * H / W) / 2);
  }
  return CellRect{f, g, w - f, h - g};
}

CentreCrop CentreSquare(int width, int height) {
  if (width <= 0 || height <= 0) return CentreCrop{0, 0};
  // A wide photo is cropped across. For example, 400 x 300 gives d = (1 − 0.75) / 2 = 0.125 at
  // each side.
  if (height < width) return CentreCrop{(1 - float(height) / float(width)) / 2, 0};
  return CentreCrop{0, (1 - float(width) / float(height)) / 2};
}
