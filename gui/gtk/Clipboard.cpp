/*
 * Copies a packed RGB or grey bitmap into a newly made GdkPixbuf row by row, sets it as the GTK
 * clipboard image and stores it, and registers that function as GlobalUtil's clipboard hook.
 */
#include "gui/gtk/Clipboard.h"

#include <gtk/gtk.h>

#include <cstring>

#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalUtil.h"

void SetClipboardImage(BitmapRGBI& image) {
  if (image.pixels == nullptr || image.width <= 0 || image.height <= 0) return;
  if (image.bits != 24 && image.bits != 8) return;
  // GdkPixbuf pads its rows to a multiple of 4 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height);
  if (pixbuf == nullptr) return;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  // Channels is 3 for 24 bits and 1 for 8; input rows step by width times channels, output rows by
  // the pixbuf's stride, so width 5 grey reads 5 bytes a row and writes 15, each grey value three
  // times.
  const int channels = image.bits / 8;
  for (int y = 0; y < image.height; ++y) {
    const unsigned char* in = image.pixels + size_t(y) * image.width * channels;
    guchar* row = out + size_t(y) * stride;
    if (channels == 3) {
      memcpy(row, in, size_t(image.width) * 3);
    } else {
      for (int x = 0; x < image.width; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = in[x];
    }
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_image(clipboard, pixbuf);
  gtk_clipboard_store(clipboard);
  // Releases the reference that gdk_pixbuf_new gave this function.
  g_object_unref(pixbuf);
}

void InstallClipboardHook() { GlobalUtil::__SetClipboardHook = SetClipboardImage; }
