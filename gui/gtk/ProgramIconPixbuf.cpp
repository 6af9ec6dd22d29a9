/*
 * Decodes the program's XPM icon into a pixbuf and returns a copy whose pure white is fully
 * transparent.
 */
#include "gui/gtk/ProgramIconPixbuf.h"

#include "gui/logic/ProgramIcon.h"

GdkPixbuf* NewProgramIconPixbuf() {
  GdkPixbuf* picture = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(ProgramIcon::Xpm()));
  if (picture == nullptr) return nullptr;
  GdkPixbuf* clear = gdk_pixbuf_add_alpha(picture, TRUE, 255, 255, 255);
  g_object_unref(picture);
  return clear;
}
