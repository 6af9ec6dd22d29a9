/*
 * Checks that, with InstallClipboardHook in place, GlobalUtil::SetBitmapToClipboard puts a
 * BitmapRGBI on the GTK clipboard with its pixels intact, for a 24-bit and an 8-bit image.
 */
#include "gui/gtk/Clipboard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <vector>

#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalUtil.h"

namespace {

// The clipboard's image read back as packed RGB rows.
std::vector<unsigned char> ReadClipboard(int* width, int* height) {
  // Blocks until the clipboard answers; null leaves width and height untouched and gives an empty
  // vector.
  GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::vector<unsigned char> rgb;
  if (pixbuf == nullptr) return rgb;
  *width = gdk_pixbuf_get_width(pixbuf);
  *height = gdk_pixbuf_get_height(pixbuf);
  // Each row starts at y * stride, which may exceed width * channels, and only the first 3
  // channels of a pixel are kept, so any alpha is dropped.
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < *height; ++y) {
    for (int x = 0; x < *width; ++x) rgb.insert(rgb.end(), pixels + y * stride + x * channels, pixels + y * stride + x * channels + 3);
  }
  g_object_unref(pixbuf);
  return rgb;
}

TEST(Clipboard, ImageReachesTheClipboardRowByRow) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  InstallClipboardHook();
  // 3 pixels wide: 9 bytes a row, padded to 12 in the clipboard's image.
  const std::vector<unsigned char> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  BitmapRGBI image;
  image.SetPixelMatrix(3, 2, 24, rgb.data());
  GlobalUtil::SetBitmapToClipboard(image);
  int width = 0, height = 0;
  EXPECT_EQ(ReadClipboard(&width, &height), rgb);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);

  const std::vector<unsigned char> grey = {7, 200};
  BitmapRGBI small;
  // At 8 bits per pixel each grey value comes back as three equal bytes, 7 as 7, 7, 7.
  small.SetPixelMatrix(1, 2, 8, grey.data());
  GlobalUtil::SetBitmapToClipboard(small);
  EXPECT_EQ(ReadClipboard(&width, &height), (std::vector<unsigned char>{7, 7, 7, 200, 200, 200}));
  // Unset so later tests don't reach this test's clipboard hook.
  GlobalUtil::__SetClipboardHook = nullptr;
}

}  // namespace
