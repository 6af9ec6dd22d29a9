#ifndef KORV_GUI_LOGIC_FILECOMMANDRULES_H_
#define KORV_GUI_LOGIC_FILECOMMANDRULES_H_

#include <string>
#include <vector>

// The decisions of the file commands and dialogs that need no toolkit: which
// writer a save name picks, how suggestions are offered, which names are
// lists or model files. Pure functions; messages go to the log sink.

// Size of the dialogs' file-name buffer: a path holds at most 5999 characters.
enum { kFileNameSize = 6000 };

// 1 when the path fits the file-name buffer. A longer path is refused whole
// with an "ERROR: " line, never cut: a cut path names another file.
int CheckDialogPath(const char* path);

// The writer a "Save NView Match" name picks, by its extension (the text after
// the last '.' of its file-name part, letter case ignored).
enum SaveWriter {
  kSavePly,            // "ply": the current model's points
  kSaveImageList,      // "txt"
  kSaveCommand,        // "cmd": the temporary command script
  kSaveControlPoints,  // "gcp"
  kSaveBundler,        // "out"
  kSaveTransform,      // "aln": the current model's transformation
  kSaveModel,          // anything else: an NVM file
};
struct SaveChoice {
  SaveWriter writer;
  std::string path;  // for kSaveModel ".nvm" appended unless the extension is nvm
};
SaveChoice ChooseSaveWriter(const char* path);

// The text dialog's suggestions text split at '\n': empty lines skipped, the
// first line first (it is also the entry's initial text), later copies of the
// first line dropped, every other line kept in order, repeats included.
std::vector<std::string> SplitSuggestions(const char* text);

// "Open+ Multi Images": a chosen name with the extension exactly "txt" (case
// matters) is an image list; any other name is one photo.
bool IsImageListName(const char* path);

// "Open+ Multi Images" adds photos: a folder among the chosen paths (the
// socket's argument may name one) is no photo and no list. Each is named in
// an "ERROR: " line and taken out of `paths`.
void DropFolders(std::vector<std::string>& paths);

// The status line after deleting photos or cameras of the current model
// (NViewMatcher::DeleteSelectedPhoto): what went, in place of the count of
// selected cameras that the line may still show.
std::string DeletedPhotosStatus(int removed, int all_models);

// The model file named on the command line: loaded only when the first
// ".nvm" in it ends it (".NVM", ".nvm2" and "a.nvm.nvm" are not). Any other
// name is reported with an "ERROR: " line naming it; 1 when it is to be loaded.
int CheckStartModelPath(const char* path);

#endif  // KORV_GUI_LOGIC_FILECOMMANDRULES_H_
