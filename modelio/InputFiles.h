#ifndef KORV_MODELIO_INPUTFILES_H_
#define KORV_MODELIO_INPUTFILES_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class NViewMatcher;

// Files that a batch run or a window command reads and that no output of
// it may write over: the inputs of a run, the photos of a workspace with
// their feature and match files. An output's name finds one of them by
// device and inode, so a name given relatively, through "..", through a
// link or as a hard link finds it too; a name with nothing there finds
// none. Not shared between threads.
class InputFiles {
 public:
  struct File {
    std::string name;
    std::string what;  // what it is to the reader: "the photo", "the image list"
  };

  void Add(const std::string& name, const std::string& what);
  // Each photo of the workspace (placeholders and virtual photos aside)
  // with its feature file and its match file.
  void AddPhotosOf(NViewMatcher& workspace);

  // The file that writing `written` would replace, or null.
  const File* Find(const std::string& written) const;
  // The first file that lies inside the folder `folder` (its real path
  // below the folder's), or null; null too when the folder is not there.
  const File* FindInside(const std::string& folder) const;

  // When writing `written` would replace one of the files: the line
  // "ERROR: <as><written> is <what> <name> of <whose>: <then>" and 1.
  // `as` names the output ("The output "), or is empty.
  int Refuse(const std::string& written, const char* as, const char* whose, const char* then) const;

 private:
  std::vector<File> files_;
  // Device and inode of files_[0 .. indexed_ - 1] that are there; made
  // when a written name first finds a file, as most outputs are new.
  mutable std::map<std::pair<dev_t, ino_t>, size_t> ids_;
  mutable size_t indexed_ = 0;
};

// True when both names lead to one file that is there.
bool SameFile(const std::string& a, const std::string& b);

// A file a window command is about to write, and how its ERROR names it
// ("The point file ", or empty).
struct WrittenFile {
  std::string name;
  const char* as;
};

// The workspace's photos, feature files and match files are never written
// over by a file a window command is given: when one of `files` is one, an
// "ERROR: " line names both ("... of the workspace: nothing was written;
// name another file") and the result is 0; otherwise 1. `photos` holds
// the workspace's photos (InputFiles::AddPhotosOf).
int SparesThePhotoFiles(const InputFiles& photos, const std::vector<WrittenFile>& files);
int SparesThePhotoFiles(NViewMatcher& workspace, const std::vector<WrittenFile>& files);
int SparesThePhotoFiles(NViewMatcher& workspace, const std::string& written, const char* as = "");

#endif  // KORV_MODELIO_INPUTFILES_H_
