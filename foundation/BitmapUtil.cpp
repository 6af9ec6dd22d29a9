/*
 * Works on 24-bit pixel buffers addressed by row stride, with RowStride giving either packed rows
 * or rows padded to 4 bytes. FindBitmapWhiteMargin and RemoveBitmapMargin are used in that order
 * on one buffer: the first finds the box, and the second packs it into the front. Every
 * ResizeBitmap overload sends each output pixel through SamplePixel, which switches between
 * bilinear sampling and box averaging by scale. The overloads that take a BitmapRGBI target size
 * dst first and then resample into its pixels.
 */
#include "foundation/BitmapUtil.h"

#include <cstring>
#include <vector>

#include "foundation/BitmapRGBI.h"

namespace {

// Padded rows round width * 3 up to a multiple of 4; for example, width 5 gives 15 bytes packed
// and 16 padded.
inline int RowStride(int width, int align) { return align == 4 ? (width * 3 + 3) & ~3 : width * 3; }

inline bool IsWhite(const unsigned char* p) { return p[0] == 255 && p[1] == 255 && p[2] == 255; }

// One output pixel sampled at (sx, sy) of the source with scale s.
void SamplePixel(const BitmapRGBI& src, float sx, float sy, float s, unsigned char* out) {
  // A grey source repeats its one channel into all three outputs.
  const int channels = src.bits / 8;
  // Up to a scale of 2 on 24-bit data, the bilinear sampler is used; it clamps, so no bounds check
  // is needed first.
  if (s <= 2 && src.bits == 24 && src.pixels) {
    src.GetPixel(out, sx, sy);
    return;
  }
  // r is the box half-width; for example, scale 5 gives r = 2 and a 5 x 5 box.
  const int X = (int)sx, Y = (int)sy, r = (int)s / 2;
  // Points off the raster, a missing raster or an unsupported depth yield black.
  if (src.pixels == nullptr || (channels != 1 && channels != 3) || sx < 0 || sy < 0 || X >= src.width ||
      Y >= src.height) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  const size_t stride = (size_t)src.width * channels;
  // The box is averaged only when it fits wholly inside the raster; otherwise the single pixel at
  // the truncated coordinates is copied.
  if (s > 2 && X - r >= 0 && X + r < src.width && Y - r >= 0 && Y + r < src.height && Y >= 2) {
    int sum[3] = {0, 0, 0};
    for (int v = Y - r; v <= Y + r; ++v) {
      const unsigned char* row = src.pixels + v * stride;
      for (int u = X - r; u <= X + r; ++u) {
        const unsigned char* p = row + (size_t)u * channels;
        for (int c = 0; c < 3; ++c) sum[c] += p[channels == 3 ? c : 0];
      }
    }
    const int n = (2 * r + 1) * (2 * r + 1);
    // Integer division truncates the mean.
    for (int c = 0; c < 3; ++c) out[c] = (unsigned char)(sum[c] / n);
    return;
  }
  const unsigned char* p = src.pixels + Y * stride + (size_t)X * channels;
  for (int c = 0; c < 3; ++c) out[c] = p[channels == 3 ? c : 0];
}

}  // namespace

void BitmapUtil::FindBitmapWhiteMargin(int width, int height, unsigned char* rgb, int& x, int& y, int& w, int& h,
                                       int align) {
  // Outputs are zeroed first, so an early return reports no box.
  x = y = w = h = 0;
  if (width <= 0 || height <= 0 || rgb == nullptr) return;
  const int stride = RowStride(width, align);
  // Both scans skip the first and last pixel of each line, as well as the outer rows and columns.
  auto row_white = [&](int r) {
    for (int c = 1; c < width - 1; ++c)
      if (!IsWhite(rgb + (size_t)r * stride + 3 * c)) return false;
    return true;
  };
  auto column_white = [&](int c) {
    for (int r = 1; r < height - 1; ++r)
      if (!IsWhite(rgb + (size_t)r * stride + 3 * c)) return false;
    return true;
  };
  // Each side moves inward past white lines; on an all-white image, top runs to height - 1 and
  // bottom to 0, so no box is kept.
  int top = 1;
  while (top < height - 1 && row_white(top)) ++top;
  int bottom = height - 2;
  while (bottom > 0 && row_white(bottom)) --bottom;
  int left = 1;
  while (left < width - 1 && column_white(left)) ++left;
  int right = width - 2;
  while (right > 0 && column_white(right)) --right;
  x = left;
  y = top;
  // A box is kept only when more than one line separates opposite edges, and it is then widened by
  // one pixel on each side; for example, left 10 and right 20 give x = 9 and w = 20 - 9 + 2 = 13,
  // covering columns 9 to 21.
  if (right - x > 1 && bottom - y > 1) {
    --x;
    --y;
    w = right - x + 2;
    h = bottom - y + 2;
  }
}

void BitmapUtil::RemoveBitmapMargin(int width, int /*height*/, unsigned char* rgb, int x, int y, int w, int h,
                                    int align) {
  if (rgb == nullptr || w <= 0 || h <= 0) return;
  const int src_stride = RowStride(width, align);
  const int dst_stride = RowStride(w, align);
  // With the box inside the image, each destination row starts no later than its source, so
  // copying rows in increasing order never overwrites a row still to be read.
  for (int r = 0; r < h; ++r)
    memmove(rgb + (size_t)r * dst_stride, rgb + (size_t)(y + r) * src_stride + 3 * x, (size_t)w * 3);
}

void BitmapUtil::CopyBitmapFromA4F(BitmapRGBI& dst, BitmapRGBI& src) {
  // An empty or pixel-less source does nothing; otherwise dst is resized to src's shape as packed
  // 24-bit.
  if ((long long)src.width * src.height == 0 || src.pixels == nullptr) return;
  if (!dst.ResizeBitmap(src.width, src.height, 24) || dst.pixels == nullptr) return;
  // Source rows are taken as 4-byte padded, whatever src.bits says.
  const int src_stride = RowStride(src.width, 4);
  for (int r = 0; r < src.height; ++r) {
    // Reads source rows from the bottom so that dst ends up top row first, and swaps bytes 0 and 2
    // of each pixel.
    const unsigned char* in = src.pixels + (size_t)(src.height - 1 - r) * src_stride;
    unsigned char* out = dst.pixels + (size_t)r * src.width * 3;
    for (int c = 0; c < src.width; ++c) {
      out[3 * c] = in[3 * c + 2];
      out[3 * c + 1] = in[3 * c + 1];
      out[3 * c + 2] = in[3 * c];
    }
  }
}

void BitmapUtil::FlipBitmapA1(int width, int height, unsigned char* rgb) {
  if (rgb == nullptr || width <= 0) return;
  const size_t stride = (size_t)width * 3;
  std::vector<unsigned char> scratch(stride);
  // Swaps row i with its mirror row through one scratch row; an odd middle row stays in place.
  for (int i = 0; i < height / 2; ++i) {
    unsigned char* a = rgb + i * stride;
    unsigned char* b = rgb + (height - 1 - i) * stride;
    memcpy(scratch.data(), a, stride);
    memcpy(a, b, stride);
    memcpy(b, scratch.data(), stride);
  }
}

void BitmapUtil::ResizeBitmap(BitmapRGBI& src, unsigned char* out, int out_width, int out_height) {
  if (out == nullptr || out_width <= 0 || out_height <= 0) return;
  // One scale serves both axes and is taken from the longer output side; for example, a 400 x 300
  // source into 200 x 150 gives s = 2.
  const float s = out_width > out_height ? (float)src.width / out_width : (float)src.height / out_height;
  for (int i = 0; i < out_height; ++i)
    for (int j = 0; j < out_width; ++j)
      SamplePixel(src, (j + 0.5f) * s, (i + 0.5f) * s, s, out + ((size_t)i * out_width + j) * 3);
}

void BitmapUtil::ResizeBitmap(BitmapRGBI& src, unsigned char* out, int out_width, int out_height, int* margins) {
  if (out == nullptr || out_width <= 0 || out_height <= 0) return;
  // Margins are the amounts cut from each side.
  const int left = margins[0], top = margins[2];
  const int region_width = src.width - margins[0] - margins[1];
  const int region_height = src.height - margins[2] - margins[3];
  // Same as the plain overload, but the scale comes from the cropped region and sampling starts at
  // its left and top margins.
  const float s = region_width > region_height ? (float)region_width / out_width : (float)region_height / out_height;
  for (int i = 0; i < out_height; ++i)
    for (int j = 0; j < out_width; ++j)
      SamplePixel(src, left + (j + 0.5f) * s, top + (i + 0.5f) * s, s, out + ((size_t)i * out_width + j) * 3);
}

void BitmapUtil::ResizeBitmap(BitmapRGBI& src, BitmapRGBI& dst, int max_side) {
  if (src.width <= 0 || src.height <= 0 || max_side <= 0) return;
  int w, h;
  if (src.width >= src.height) {
    w = max_side;
    // The 64-bit product keeps max_side * height from overflowing; for example, 4000 x 3000 with
    // max_side 800 gives 800 x 600.
    h = (int)((long long)max_side * src.height / src.width);
  } else {
    h = max_side;
    w = (int)((long long)max_side * src.width / src.height);
  }
  if (!dst.ResizeBitmap(w, h, 24) || dst.pixels == nullptr) return;
  ResizeBitmap(src, dst.pixels, w, h);
}

void BitmapUtil::ResizeBitmapToThumbnail(BitmapRGBI& src, BitmapRGBI& dst, int size) {
  if (src.width <= 0 || src.height <= 0 || size <= 0) return;
  if (!dst.ResizeBitmap(size, size, 24) || dst.pixels == nullptr) return;
  int margins[4] = {0, 0, 0, 0};
  // The excess of the longer side is split, with the odd pixel going to the right or bottom; 500 x
  // 300 gives margins of 100 and 100, and 501 x 300 gives 100 and 101.
  if (src.width > src.height) {
    margins[0] = (src.width - src.height) / 2;
    margins[1] = src.width - src.height - margins[0];
  } else {
    margins[2] = (src.height - src.width) / 2;
    margins[3] = src.height - src.width - margins[2];
  }
  // The region is square, so the scale is its side divided by size on both axes.
  ResizeBitmap(src, dst.pixels, size, size, margins);
}
