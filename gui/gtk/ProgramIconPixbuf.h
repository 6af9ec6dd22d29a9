#ifndef KORV_GUI_GTK_PROGRAMICONPIXBUF_H_
#define KORV_GUI_GTK_PROGRAMICONPIXBUF_H_

#include <gdk-pixbuf/gdk-pixbuf.h>

// The program's icon (gui/logic/ProgramIcon) as a pixbuf with its white
// made transparent; the caller owns the reference. Null only when the
// picture cannot be read. GTK thread only.
GdkPixbuf* NewProgramIconPixbuf();

#endif  // KORV_GUI_GTK_PROGRAMICONPIXBUF_H_
