#ifndef KORV_GUI_LOGIC_DENSEWORKSPACE_H_
#define KORV_GUI_LOGIC_DENSEWORKSPACE_H_

#include <string>

// "Reconstruct Dense" (33471) after its save dialog: the task it starts.
// `filter` is the save dialog's 1-based filter (2: CMP-MVS); with CTRL the
// export only; "all models" when the display shows every model
// (single_model 0) or, with one model shown, when SHIFT is held.
// Returns 34011 (CMP-MVS), 34009 (export only), 34010 (all models) or 33471.
unsigned DenseTaskChoice(int filter, bool ctrl, bool shift, bool single_model);

// The workspace name for the dense task: ".nvm" appended unless the last four
// characters hold the extension nvm (letter case ignored).
std::string DenseWorkspaceName(const char* path);

#endif  // KORV_GUI_LOGIC_DENSEWORKSPACE_H_
