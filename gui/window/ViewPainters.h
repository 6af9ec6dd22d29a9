// The painters of the photo, pair, model and scene views, registered for a
// main window's paint loop.
#ifndef KORV_GUI_WINDOW_VIEWPAINTERS_H_
#define KORV_GUI_WINDOW_VIEWPAINTERS_H_

#include "gui/logic/PaintLoop.h"

// Modes 0 (photo with its control points), 2 (pair matches), 3 (two-view model), 4 (sparse model),
// 5 (dense points) and 6 (match matrix, or GPS while Tab is held). Each
// draws the request's workspace on the loop's sink, with the view state of
// the workspace's GL context, which the loop holds current.
void InstallModelPainters(PainterRegistry& painters);

#endif  // KORV_GUI_WINDOW_VIEWPAINTERS_H_
