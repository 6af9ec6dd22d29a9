#ifndef KORV_VIEWS_MATH_PHOTOTEXTUREMATH_H_
#define KORV_VIEWS_MATH_PHOTOTEXTUREMATH_H_

// The sizes and rectangles of photo textures and thumbnails, in plain
// numbers: what goes up to GL, from which part of the pixels, and where a
// thumbnail sits in a cell.

// Smallest power of two that is at least n (1 for n <= 1).
int TexRoundUp(int n);

// How a width x height photo goes into a full texture when the driver
// allows textures of max_texture_size texels a side. The photo sits in the
// top-left corner; far_s, far_t are the texture coordinates of its far
// corner.
struct TexturePlan {
  int texture_width, texture_height;  // photo size rounded up to powers of two (see below)
  int storage_width, storage_height;  // texels allocated: the rounded size, halved while reduced
  int scale;                          // 1, 2, 4 ...: reduction of the upload against the photo
  int upload_width, upload_height;    // texels written at (0, 0)
  // The top-left part of the photo scaled into the upload; smaller than the
  // photo when the photo's size is no multiple of scale (rows and columns
  // beyond are cut rather than squeezed in).
  int source_width, source_height;
  double far_s, far_t;
  bool reduced() const { return scale > 1; }
  bool cut(int width, int height) const { return source_width != width || source_height != height; }
};

// Full textures are capped at 2048 texels a side, or the driver's smaller
// limit; a photo more than the cap on either side is halved until it fits.
// A side halved below one texel keeps one for all its pixels (its texture
// size is then no power of two).
TexturePlan PlanTexture(int width, int height, int max_texture_size);

// Photos that would cover fewer than 131072 screen pixels at this zoom are
// drawn from their thumbnail.
bool DrawFromThumbnail(double zoom, int width, int height);

// The huge-photo path: pixels drawn directly, when enabled and when both the
// photo's rounded texture and its size on screen exceed 4096.
bool DrawPixelsDirectly(bool enabled, int texture_width, int texture_height, int width, int height, double zoom);

// A photo letter-boxed into a cell (integer arithmetic): the image
// rectangle from (x0, y0) to (x1, y1).
struct CellRect {
  int x0, y0, x1, y1;
};
CellRect LetterBox(int cell_width, int cell_height, int photo_width, int photo_height);

// Texture coordinates that crop a photo's thumbnail to its centre square:
// margins d across and c down (one of them 0).
struct CentreCrop {
  float d, c;
};
CentreCrop CentreSquare(int photo_width, int photo_height);

#endif  // KORV_VIEWS_MATH_PHOTOTEXTUREMATH_H_
