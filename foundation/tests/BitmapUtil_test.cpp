/*
 * Checks the BitmapUtil helpers on small hand-made buffers by comparing exact bytes. White and
 * Paint build the inputs, so the same image can be laid out with packed rows (alignment 1) or with
 * rows padded to a multiple of 4 bytes. The tests cover the box of non-white content, cropping in
 * place, turning a bottom-up B G R read-back into top-down R G B, row flipping, resampling up and
 * down, and scaling to a longer side or a square thumbnail.
 */
#include "foundation/BitmapUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/BitmapRGBI.h"

namespace {

// Every byte of every row is 255, padding included, so the whole image starts white.
std::vector<unsigned char> White(int height, int stride) {
  return std::vector<unsigned char>((size_t)stride * height, 255);
}

// Rows start every stride bytes, so padding after the last pixel is never touched. x and y must
// lie inside the image, because operator[] does no bounds check.
void Paint(std::vector<unsigned char>& rgb, int stride, int x, int y, unsigned char v) {
  unsigned char* p = &rgb[(size_t)y * stride + 3 * x];
  p[0] = p[1] = p[2] = v;
}

// The 4 x 4 black square at 3..6 gives x = y = 2 and w = h = 6, one pixel of white on each side. A
// lone pixel gives its own position with zero size. Black only on the outermost rows and columns
// counts as all white, giving 9, 9, 0, 0.
TEST(BitmapUtil, WhiteMarginBox) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> black;
    int x, y, w, h;
  } cases[] = {
      {"square 3..6", {}, 2, 2, 6, 6},
      {"one pixel", {{4, 6}}, 4, 6, 0, 0},
      {"all white", {}, 9, 9, 0, 0},
      {"outer frame only", {{0, 0}, {9, 9}, {0, 5}, {9, 2}}, 9, 9, 0, 0},
  };
  for (int align : {1, 4}) {
    // Ten pixels take 30 bytes, and alignment 4 pads each row to 32.
    const int stride = align == 4 ? 32 : 30;
    for (Case c : cases) {
      std::vector<unsigned char> rgb = White(10, stride);
      if (std::string(c.name) == "square 3..6")
        for (int y = 3; y <= 6; ++y)
          for (int x = 3; x <= 6; ++x) Paint(rgb, stride, x, y, 0);
      for (auto& p : c.black) Paint(rgb, stride, p.first, p.second, 0);
      int x, y, w, h;
      BitmapUtil::FindBitmapWhiteMargin(10, 10, rgb.data(), x, y, w, h, align);
      EXPECT_EQ(c.x, x) << c.name << " align " << align;
      EXPECT_EQ(c.y, y) << c.name;
      EXPECT_EQ(c.w, w) << c.name;
      EXPECT_EQ(c.h, h) << c.name;
    }
  }
  // The outputs start at 1, so a call with zero height and no pixels must overwrite all four of
  // them.
  int x = 1, y = 1, w = 1, h = 1;
  BitmapUtil::FindBitmapWhiteMargin(10, 0, nullptr, x, y, w, h, 1);
  EXPECT_EQ(0, x + y + w + h);
}

TEST(BitmapUtil, RemoveMarginPacksRowsWithPadding) {
  // 5 x 3 padded to 16-byte rows; crop the 3 x 2 box at (1, 1).
  const int stride = 16;
  std::vector<unsigned char> rgb((size_t)stride * 3, 0);
  // All three bytes of pixel (x, y) hold 10 * y + x. Cropped pixel (x, y) must therefore hold 10 *
  // (y + 1) + x + 1, for example 11 at the origin.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) Paint(rgb, stride, x, y, (unsigned char)(10 * y + x));
  BitmapUtil::RemoveBitmapMargin(5, 3, rgb.data(), 1, 1, 3, 2, 4);
  const int out_stride = 12;  // 9 bytes padded to 12
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(10 * (y + 1) + x + 1, rgb[y * out_stride + 3 * x]) << x << "," << y;

  // This is the same crop with packed rows. Pixel i holds i in its first byte, so output pixel 0
  // is source (1, 1) = 6. The second output row starts at byte 9 and holds source (1, 2) = 11.
  std::vector<unsigned char> packed(5 * 3 * 3);
  for (int i = 0; i < 15; ++i) packed[3 * i] = (unsigned char)i;
  BitmapUtil::RemoveBitmapMargin(5, 3, packed.data(), 1, 1, 3, 2, 1);
  EXPECT_EQ(6, packed[0]);
  EXPECT_EQ(11, packed[9]) << "packed rows of 9 bytes";
}

TEST(BitmapUtil, CopyFromReadBackTurnsRowsAndSwapsRedBlue) {
  // 3 x 2, rows of 12 bytes (9 used), bottom row first, B G R.
  BitmapRGBI src;
  src.width = 3;
  src.height = 2;
  src.bits = 24;
  src.pixels = new unsigned char[24];
  // Padding bytes are 0xEE, so any of them copied into the packed result would show.
  memset(src.pixels, 0xEE, 24);
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 3; ++x) {
      unsigned char* p = src.pixels + 12 * r + 3 * x;
      p[0] = (unsigned char)(100 + 10 * r + x);  // blue
      p[1] = 50;
      p[2] = (unsigned char)(10 * r + x);  // red
    }
  BitmapRGBI dst;
  BitmapUtil::CopyBitmapFromA4F(dst, src);
  ASSERT_EQ(3, dst.width);
  ASSERT_EQ(2, dst.height);
  ASSERT_EQ(24, dst.bits);
  // Source row 1 comes out first. Its pixel 0, stored as 110, 50, 10 in B G R, becomes 10, 50,
  // 110.
  const unsigned char expected[18] = {10, 50, 110, 11, 50, 111, 12, 50, 112, 0, 50, 100, 1, 50, 101, 2, 50, 102};
  EXPECT_EQ(0, memcmp(expected, dst.pixels, 18));

  // Copying from a default-constructed bitmap leaves the destination at width 0.
  BitmapRGBI empty, untouched;
  BitmapUtil::CopyBitmapFromA4F(untouched, empty);
  EXPECT_EQ(0, untouched.width);
}

TEST(BitmapUtil, FlipExchangesRows) {
  std::vector<unsigned char> rgb = {1, 1, 1, 2, 2, 2, 3, 3, 3};  // 1 x 3
  BitmapUtil::FlipBitmapA1(1, 3, rgb.data());
  EXPECT_EQ((std::vector<unsigned char>{3, 3, 3, 2, 2, 2, 1, 1, 1}), rgb);
}

TEST(BitmapUtil, ResampleBoxAndBilinear) {
  // 4 x 4 source: red = 10 * x + y.
  BitmapRGBI src;
  src.ResizeBitmap(4, 4, 24);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      unsigned char* p = src.pixels + 3 * (4 * y + x);
      p[0] = (unsigned char)(10 * x + y);
      p[1] = p[2] = 0;
    }
  // Upsampling by 2: bilinear at (j + 0.5) / 2.
  std::vector<unsigned char> up(8 * 8 * 3);
  // Sample (1.75, 2.75) lies a quarter pixel past the centre of (1, 2), so (9 * 12 + 3 * 13 + 3 *
  // 22 + 23) / 16 = 236 / 16 = 14.75. The expected 14 shows that the blend is truncated.
  BitmapUtil::ResizeBitmap(src, up.data(), 8, 8);
  EXPECT_EQ(0, up[0]);  // (0.25, 0.25) clamps onto pixel (0, 0)
  // Output (3, 5) samples (1.75, 2.75): 12, 13, 22, 23 weighted 9:3:3:1 / 16.
  EXPECT_EQ(14, up[3 * (8 * 5 + 3)]);

  // 9 x 9 grey source down to 3 x 3: scale 3, box of 3 x 3 around each sample
  // where it fits and the sample row is at least 2.
  BitmapRGBI grey;
  grey.ResizeBitmap(9, 9, 8);
  for (int i = 0; i < 81; ++i) grey.pixels[i] = (unsigned char)i;
  std::vector<unsigned char> down(3 * 3 * 3);
  // Output samples land on source pixels 1, 4 and 7 in each direction. Because the values grow
  // linearly, a box mean equals its centre value, which is why 40 and 70 are expected.
  BitmapUtil::ResizeBitmap(grey, down.data(), 3, 3);
  EXPECT_EQ(9 * 1 + 1, down[0]) << "row 1 is below 2: single pixel";
  EXPECT_EQ(9 * 4 + 4, down[3 * 4]) << "centre: mean of the 3 x 3 box";
  EXPECT_EQ(down[3 * 4], down[3 * 4 + 2]) << "grey spread to all channels";
  EXPECT_EQ(9 * 7 + 7, down[3 * 8]);
}

TEST(BitmapUtil, ResizeToLongerSideAndThumbnail) {
  BitmapRGBI src;
  src.ResizeBitmap(400, 300, 24);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      unsigned char* p = src.pixels + 3 * (400 * y + x);
      bool centre = x >= 50 && x < 350;
      p[0] = centre ? 0 : 255;
      p[1] = centre ? 200 : 0;
      p[2] = 0;
    }
  BitmapRGBI thumb;
  // The result is 100 x 100 and every pixel has the centre colour. So only the centred 300 x 300
  // square of the 400 x 300 source, columns 50..349, feeds it.
  BitmapUtil::ResizeBitmapToThumbnail(src, thumb, 100);
  ASSERT_EQ(100, thumb.width);
  ASSERT_EQ(100, thumb.height);
  for (int i = 0; i < 100 * 100; ++i) {
    ASSERT_EQ(0, thumb.pixels[3 * i]) << "pixel " << i << " reached outside columns 50..349";
    ASSERT_EQ(200, thumb.pixels[3 * i + 1]) << "pixel " << i;
  }

  BitmapRGBI small;
  // The longer side 400 becomes 80, a factor of 5, so the height is 300 / 5 = 60. Output pixel 0
  // lies in the outer band (first byte 255), and output column 40 maps near source column 200,
  // inside the centre.
  BitmapUtil::ResizeBitmap(src, small, 80);
  EXPECT_EQ(80, small.width);
  EXPECT_EQ(60, small.height);
  EXPECT_EQ(24, small.bits);
  EXPECT_EQ(255, small.pixels[0]);
  EXPECT_EQ(200, small.pixels[3 * 40 + 1]);
}

}  // namespace
