#ifndef KORV_GUI_GTK_CLIPBOARD_H_
#define KORV_GUI_GTK_CLIPBOARD_H_

class BitmapRGBI;

// Puts a bitmap (RGB or grey, top row first, packed rows) on the clipboard
// as an RGB image and hands it to the clipboard manager, if one runs, so it
// outlives the program. Nothing for an empty bitmap. GTK thread only.
void SetClipboardImage(BitmapRGBI& image);

// Makes SetClipboardImage the process's clipboard service.
void InstallClipboardHook();

#endif  // KORV_GUI_GTK_CLIPBOARD_H_
