#ifndef KORV_FOUNDATION_BITMAPUTIL_H_
#define KORV_FOUNDATION_BITMAPUTIL_H_

class BitmapRGBI;

// Operations on 24-bit RGB buffers: cropping the white margin of a view
// capture, converting a GL read-back, flipping and resampling. With align 4
// each row is padded to a multiple of 4 bytes, any other value means packed
// rows. A pixel is white when all three bytes are 255. Stateless; any thread.
class BitmapUtil {
 public:
  // Box of the non-white content with one pixel of margin; the outermost
  // rows and columns are never examined. w = h = 0 when the content is too
  // small (x and y then keep the scan results).
  static void FindBitmapWhiteMargin(int width, int height, unsigned char* rgb, int& x, int& y, int& w, int& h,
                                    int align);
  // Moves the box to the start of the buffer, in place.
  static void RemoveBitmapMargin(int width, int height, unsigned char* rgb, int x, int y, int w, int h, int align);
  // src: GL read-back, rows bottom to top padded to 4 bytes, pixels B, G, R.
  static void CopyBitmapFromA4F(BitmapRGBI& dst, BitmapRGBI& src);
  static void FlipBitmapA1(int width, int height, unsigned char* rgb);
  // Resamples into a packed RGB buffer; one scale serves both axes. Scales
  // above 2 average a box, others sample bilinearly.
  static void ResizeBitmap(BitmapRGBI& src, unsigned char* out, int out_width, int out_height);
  // margins: left, right, top, bottom of the source region.
  static void ResizeBitmap(BitmapRGBI& src, unsigned char* out, int out_width, int out_height, int* margins);
  // dst gets the longer side max_side, the other side in proportion.
  static void ResizeBitmap(BitmapRGBI& src, BitmapRGBI& dst, int max_side);
  // dst is size x size from the centred square of src.
  static void ResizeBitmapToThumbnail(BitmapRGBI& src, BitmapRGBI& dst, int size);
};

#endif  // KORV_FOUNDATION_BITMAPUTIL_H_
