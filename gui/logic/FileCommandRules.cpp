/*
 * Toolkit-free rules for the file dialogs and commands: path length checks, picking a save writer
 * by extension, splitting suggestions, dropping folders and wording the delete status. Each
 * function stands alone and reports problems through the global log sink.
 */
#include "gui/logic/FileCommandRules.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

int CheckDialogPath(const char* path) {
  const size_t length = strlen(path);
  // Room is left for the terminating zero: 5999 characters pass and 6000 are refused.
  if (length < size_t(kFileNameSize)) return 1;
  GlobalTasks::GlobalPrintFormated("ERROR: A path of %zu characters is longer than %d: %.64s...\r\n", length,
                                   kFileNameSize - 1, path);
  return 0;
}

SaveChoice ChooseSaveWriter(const char* path) {
  static const struct {
    const char* extension;
    SaveWriter writer;
  } writers[] = {
      {"ply", kSavePly},           {"txt", kSaveImageList}, {"cmd", kSaveCommand},
      {"gcp", kSaveControlPoints}, {"out", kSaveBundler},   {"aln", kSaveTransform},
  };
  SaveChoice choice = {kSaveModel, path};
  const char* extension = GlobalUtil::GetFileEXT(path);
  if (extension) {
    for (const auto& w : writers) {
      if (strcasecmp(extension, w.extension) == 0) {
        choice.writer = w.writer;
        return choice;
      }
    }
  }
  // Reached for nvm and for any unlisted or missing extension, so "a.NVM" stays as it is while
  // "a.bin" becomes "a.bin.nvm".
  if (extension == nullptr || strcasecmp(extension, "nvm") != 0) choice.path += ".nvm";
  return choice;
}

std::vector<std::string> SplitSuggestions(const char* text) {
  std::vector<std::string> suggestions;
  if (text == nullptr) return suggestions;
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    const std::string item(line, end);
    // Only the first line is compared: "a\nb\na\nb" gives a, b, b.
    if (!item.empty() && (suggestions.empty() || item != suggestions.front())) suggestions.push_back(item);
    // Without a trailing newline, line stays on the final zero, which ends the loop.
    line = *end ? end + 1 : end;
  }
  return suggestions;
}

bool IsImageListName(const char* path) {
  const char* extension = GlobalUtil::GetFileEXT(path);
  return extension && strcmp(extension, "txt") == 0;
}

int CheckStartModelPath(const char* path) {
  // strstr finds the first ".nvm", so "a.nvm.nvm" fails because first[4] is '.' and not the
  // terminator.
  const char* first = strstr(path, ".nvm");
  if (first == nullptr || first[4] != 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: Not loaded: %s is no model file (its name must end in .nvm)\r\n", path);
    return 0;
  }
  return CheckDialogPath(path);
}

void DropFolders(std::vector<std::string>& paths) {
  auto folder = [](const std::string& path) {
    struct stat st;
    // A path that stat cannot read counts as no folder and is kept.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    GlobalTasks::GlobalPrintFormated("ERROR: %s is a folder; Open+ Multi Images takes photos or an image list\r\n",
                                     path.c_str());
    return true;
  };
  paths.erase(std::remove_if(paths.begin(), paths.end(), folder), paths.end());
}

std::string DeletedPhotosStatus(int removed, int all_models) {
  // Zero or a negative count gives the "No ..." line; otherwise the plural follows the count, e.g.
  // 3 with all_models 0 gives "3 cameras removed".
  if (removed <= 0) return all_models ? "No photo deleted" : "No camera removed";
  const char* what = all_models ? (removed == 1 ? "photo deleted" : "photos deleted")
                                : (removed == 1 ? "camera removed" : "cameras removed");
  return std::to_string(removed) + " " + what;
}
