/*
 * Defines the dialog filter lists and the fixed-size answer buffer shared by dialogs and socket
 * commands. A socket command's argument already sits in file_name, so the Socket*Answer methods
 * only check it, print an error when it is empty, and make relative paths absolute against the
 * start folder. ParseFilterList turns a NUL-separated filter list into name and pattern records.
 */
#include "gui/logic/XFileOpen.h"

#include <cstring>

#include "foundation/GlobalTasks.h"
#include "gui/logic/FileCommandRules.h"

// Adjacent literals join into one array, and the literal's own closing NUL supplies the extra NUL
// that ends the list.
const char XFileOpen::filter_image[] =
    "Image Files(jpeg,ppm,pgm)\0*.jpg;*.gif;*.ppm;*.pgm\0"
    "All files(*.*)\0*.*\0";
const char XFileOpen::filter_image_save[] =
    "JPEG File(*.jpg)\0*.jpg\0"
    "PPM File(*.ppm)\0*.ppm\0"
    "PGM File(*.pgm)\0*.pgm\0"
    "All Files(*.*)\0*.*\0";
const char XFileOpen::filter_image_list[] =
    "Image Files (jpg, ppm, pgm)\0*.jpg;*.JPG;*.gif;*.ppm;*.pgm\0"
    "A Single Image List File (txt)\0*.txt\0";
const char XFileOpen::filter_text[] =
    "Text File\0*.txt\0"
    "All Files\0*.*\0";
const char XFileOpen::filter_feature[] =
    "Feature Files (sift)\0*.sift;*.mser;*.brinvex;\0"
    "All Files(*.*)\0*.*\0";
const char XFileOpen::filter_model_open[] =
    "NView Match File (nvm, txt)\0*.nvm;*.txt\0"
    "All JPEGs in Folder (jpg)\0*.jpg;*.JPG\0"
    "Bundler Out File for Viewing (out)\0*.out\0"
    "Ground Control Points (gcp,gcpx)\0*.gcp;*.gcpx\0"
    "All Files(*.*)\0*.*\0";
const char XFileOpen::filter_model_save[] =
    "NView Match File (nvm, out, ply, aln, txt, gcp)\0*.nvm;*.out;*.ply;*.txt;*.gcp;*.aln\0";
const char XFileOpen::filter_depth_model[] = "3D Model File (3dm,wrl,ppm)\0*.3dm;*.wrl;*.ppm;*.jpg\0";
const char XFileOpen::filter_dense_workspace[] =
    "NVM -> CMVS (use folder nvm.cmvs)\0*.nvm\0"
    "NVM -> CMP-MVS (use folder nvm.cmp)\0*.nvm\0";

// The buffer is emptied at once, so the empty-name checks of the answer methods hold before any
// path is stored.
XFileOpen::XFileOpen() : file_name(new char[kFileNameSize]) { file_name[0] = 0; }

XFileOpen::~XFileOpen() { delete[] file_name; }

int XFileOpen::SetFileName(const char* path) {
  // On refusal the old text stays, so callers must use the return value and not the buffer.
  if (!CheckDialogPath(path)) return 0;
  strcpy(file_name, path);
  return 1;
}

int XFileOpen::ResolveAgainst(const char* folder) {
  // Empty or null folders, empty names and names that start with '/' are left as they are and
  // count as success.
  if (folder == nullptr || folder[0] == 0 || file_name[0] == 0 || file_name[0] == '/') return 1;
  std::string path = folder;
  // The '/' is added only when missing, so both "/data" and "/data/" with "a.nvm" give
  // "/data/a.nvm".
  if (path.back() != '/') path += '/';
  path += file_name;
  // Any failure comes from SetFileName refusing the joined path as too long.
  return SetFileName(path.c_str());
}

namespace {

// Always returns 0, the answer of a cancelled dialog; nothing is printed without a question.
int NoSocketAnswer(const char* question) {
  if (question) {
    GlobalTasks::GlobalPrintFormated("ERROR: \"%s\" asks for a file name and the line gave none: nothing was done\r\n",
                                     question);
  }
  return 0;
}

}  // namespace

int XFileOpen::SocketOpenAnswer(const char* start_folder, const char* question) {
  // Clearing drops the paths of an earlier multiple selection, which would otherwise be read as
  // this command's files.
  file_list.clear();
  if (file_name[0] == 0) return NoSocketAnswer(question);
  return ResolveAgainst(start_folder);
}

int XFileOpen::SocketSaveAnswer(const char* start_folder, const char* question) {
  if (file_name[0] == 0) return NoSocketAnswer(question);
  return ResolveAgainst(start_folder);
}

int XFileOpen::SocketTextAnswer(char* argument, int size) const {
  if (size <= 0) return 0;
  // At most size-1 bytes are copied, leaving room for the NUL: with size 4 and "abcdef",
  // `argument` gets "abc" and 1 is returned. The result reports only whether file_name is empty,
  // not whether it fit.
  const size_t length = strnlen(file_name, size_t(size) - 1);
  memcpy(argument, file_name, length);
  argument[length] = 0;
  return file_name[0] != 0;
}

std::vector<FileFilter> XFileOpen::ParseFilterList(const char* list) {
  std::vector<FileFilter> filters;
  // The loop stops on the NUL that closes the list; each pass consumes one name and one pattern
  // text.
  for (const char* p = list; *p;) {
    FileFilter filter;
    filter.name = p;
    p += strlen(p) + 1;
    if (*p == 0) break;  // no pattern text
    const std::string patterns = p;
    p += patterns.size() + 1;
    // `find` gives npos for the last piece, and substr up to npos takes the rest: "*.nvm;*.txt"
    // gives "*.nvm" and "*.txt".
    for (size_t start = 0;;) {
      const size_t end = patterns.find(';', start);
      filter.patterns.push_back(patterns.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    filters.push_back(filter);
  }
  return filters;
}
