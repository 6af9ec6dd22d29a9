// Text files through which pairwise matches leave and enter the workspace,
// and the small writers beside them (two-camera model, move script, photo
// sizes per model).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/ModelFileText.h"

namespace {

bool IsRealPhoto(const BasicImage* photo) {
  // A photo counts only when the pointer is set and its title is neither empty nor starts with '?'
  // or '*'; the small writers further down test only for empty and '?'.
  return photo && photo->title[0] != 0 && photo->title[0] != '?' && photo->title[0] != '*';
}

std::string FullPhotoPath(const BasicImage& photo) {
  // GetFullPhotoPath writes a C string into this buffer, and the returned string ends at its first
  // NUL.
  std::vector<char> out(BasicImage::kPathMax + 16);
  photo.GetFullPhotoPath(out.data());
  return out.data();
}

// Whether the first n columns of both rows exist and name loaded features.
bool MatchesResolvable(const Points<int>& matches, int n, const BasicImage& a, const BasicImage& b) {
  // With no columns to check the pair resolves even when no features are loaded; otherwise both
  // rows and at least n columns must exist.
  if (n <= 0) return true;
  if (matches.height < 2 || matches.width < n || !a.locations || !b.locations) return false;
  for (int k = 0; k < n; ++k) {
    if (matches[0][k] < 0 || matches[0][k] >= a.locations->height) return false;
    if (matches[1][k] < 0 || matches[1][k] >= b.locations->height) return false;
  }
  return true;
}

// A name for a line of a cmd script: quoted, since titles may hold blanks
// or the script language's operators. Empty when no quoting makes it safe.
std::string ScriptQuoted(const std::string& text) {
  for (char c : text) {
    // A quote, '%', '!', '^' or any control character makes the name unusable, so the caller skips
    // the photo; for example, "IMG 1.*" becomes "\"IMG 1.*\"".
    if (c == '"' || c == '%' || c == '!' || c == '^' || static_cast<unsigned char>(c) < 0x20) return "";
  }
  return "\"" + text + "\"";
}

// These seven lines follow the first header line in modes 0 and 2.
const char* const kCoordinateHeader[7] = {
    "#Each pairwise matching record is in following format:\n",
    "#[index of image1] [filepath of image1]\n",
    "#[index of image2] [filepath of image2]\n",
    "#[N = number of matches between the two images]\n",
    "# N feature match records follow the number, and each feature match is\n",
    "#[Feature index in image1] [X] [Y] [Feature index in image2] [X] [Y]\n",
    "#You should repeat the reading until end of the file\n\n",
};

}  // namespace

// ---- Export

int NViewMatcher::ExportPairwiseMatches(const char* path, int mode) {
  // On success or on an early exit this returns the number of real photos, and on a failed write
  // it returns 0; for example, three photos of which one is a '?' placeholder give 2.
  int real = 0;
  for (const BasicImage* photo : image_list) real += IsRealPhoto(photo);
  if (real < 2 || path == nullptr) return real;

  // Written beside the target and renamed over it, so that a failed export
  // never leaves half a file; streamed, since exports can be large.
  const std::string temp = GlobalUtil::TempNameBeside(path);
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  // errno is read right after the open so that the final error message can still name the cause.
  int error = out.is_open() ? 0 : errno;
  // The classic locale keeps numbers free of digit grouping and gives coordinates a '.' decimal
  // point.
  out.imbue(std::locale::classic());
  // Mode 0 writes inlier matches with coordinates, mode 2 writes putative matches with
  // coordinates, and every other mode writes putative matches as bare feature indices.
  if (mode == 0 || mode == 2) {
    out << (mode == 0 ? "#This file contains the pairwise matches between many images.\n"
                      : "#This file contains the feature matches between many images.\n");
    for (const char* line : kCoordinateHeader) out << line;
  } else {
    out << "#This file contains the pairwise feature matches between many images\n"
        << "# path1 path2 number\n"
        << "# feature index in image1\n"
        << "# feature index in image2\n\n";
  }

  // Each unordered pair is visited once, with i < j, and only within both the image count and the
  // matrix size.
  const int n = std::min(image_count(), pair_matrix.size);
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      TwoViewMatcher* m = pair_matrix.at(i, j);
      // Pairs of placeholders have no path a reader could resolve.
      if (!m || !IsRealPhoto(image_list[i]) || !IsRealPhoto(image_list[j])) continue;
      const int count = mode == 0 ? m->NF : m->NM;
      if (count < param_pair_inlier_num_min) continue;
      // Putative matches are reloaded when the stored matrix is narrower than NM, or when NM is
      // zero while NF is not.
      if (mode != 0 && (m->putative_matches.width < m->NM || (m->NM == 0 && m->NF != 0))) m->LoadDefaultPMatch();
      // A negative count is clamped to 0, so such a record writes 0 and no match lines.
      const int N = std::max(0, mode == 0 ? m->NF : m->NM);
      const Points<int>& matches = mode == 0 ? m->inlier_matches : m->putative_matches;
      const BasicImage& a = *image_list[i];
      const BasicImage& b = *image_list[j];
      if (mode == 0 || mode == 2) {
        if (!MatchesResolvable(matches, N, a, b)) {
          GlobalTasks::GlobalPrintFormated("WARNING: matches of %d and %d are not available, pair left out\r\n",
                                           i, j);
          continue;
        }
        // Each record is the first index and path, the second index and path, then N, with one
        // line for each match below it.
        out << i << ' ' << FullPhotoPath(a) << '\n' << j << ' ' << FullPhotoPath(b) << '\n' << N << '\n';
        for (int k = 0; k < N; ++k) {
          const int f1 = matches[0][k], f2 = matches[1][k];
          // Each line is the feature index, x and y in the first photo, then the same three values
          // in the second.
          out << f1 << ' ' << (*a.locations)[f1][0] << ' ' << (*a.locations)[f1][1] << ' ' << f2 << ' '
              << (*b.locations)[f2][0] << ' ' << (*b.locations)[f2][1] << '\n';
        }
        out << '\n';
      } else {
        // Index-only records check just the shape of the match matrix, not whether the indices
        // name loaded features.
        if (N > 0 && (matches.height < 2 || matches.width < N)) {
          GlobalTasks::GlobalPrintFormated("WARNING: matches of %d and %d are not available, pair left out\r\n",
                                           i, j);
          continue;
        }
        out << FullPhotoPath(a) << '\n' << FullPhotoPath(b) << '\n' << N << '\n';
        // Row 0, then row 1, each on its own line with a space after every index.
        for (int r = 0; r < 2; ++r) {
          for (int k = 0; k < N; ++k) out << matches[r][k] << ' ';
          out << '\n';
        }
        out << '\n';
      }
    }
  }
  out.close();
  if (out) GlobalUtil::KeepReplacedMode(path, temp.c_str());
  if (out) {
    // RenameOver returns a nonzero code on failure; setting failbit sends that case down the same
    // cleanup path as a failed write.
    if (const int e = GlobalUtil::RenameOver(temp.c_str(), path)) {
      error = e;
      out.setstate(std::ios::failbit);
    }
  }
  if (!out) {
    // On any failure the temporary file is removed, so the target keeps its previous contents.
    unlink(temp.c_str());
    GlobalTasks::GlobalPrintFormated("ERROR: unable to write %s (%s)\r\n", path,
                                     error ? GlobalUtil::ErrorText(error).c_str() : "the write failed");
    return 0;
  }
  GlobalTasks::GlobalPrintFormated("%s\r\n", path);
  return real;
}

// ---- Import

int NViewMatcher::ImportPairwisePMatch(const char* path) {
  int real = 0;
  for (const BasicImage* photo : image_list) real += IsRealPhoto(photo);
  // Unlike the export, having fewer than two real photos returns 0 rather than the photo count.
  if (real < 2 || path == nullptr) return 0;
  // A folder opens as a stream and reads as nothing.
  const std::string why = GlobalUtil::WhyUnreadable(path);
  std::ifstream in;
  if (why.empty()) in.open(path);
  if (!in.is_open()) {
    GlobalTasks::GlobalPrintFormated("ERROR: unable to open %s (%s)\r\n", path,
                                     why.empty() ? "it cannot be opened" : why.c_str());
    return 0;
  }
  in.imbue(std::locale::classic());
  // Relative names are taken against the file's folder; the working
  // directory is left alone, since other threads may depend on it.
  std::string folder = path;
  // The folder keeps its trailing slash: "a/b/m.txt" gives "a/b/", and a bare name gives an empty
  // folder.
  const size_t cut = folder.find_last_of('/');
  folder = cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
  std::vector<char> resolved;
  auto find_photo = [&](const std::string& name) {
    // Returns -1 when the word cannot be resolved; otherwise it returns whatever
    // FindImageByRelativePath finds for the resolved path.
    return korv_modelio::ResolvePathWord(name, folder, resolved) ? FindImageByRelativePath(resolved.data()) : -1;
  };

  while (in.peek() == '#') in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');

  int record = 0;
  int imported = 0;
  int rejected = 0, first_rejected = 0;
  // The caller returns right after this, so records after the bad one are never read.
  auto malformed = [&]() {
    GlobalTasks::GlobalPrintFormated("ERROR: %s, record %d: Something is wrong with the file\r\n", path, record);
    if (imported > 0)
      GlobalTasks::GlobalPrintFormated("NOTE: %d pairs of the records before it are imported; the rest of the file is "
                                       "not read\r\n",
                                       imported);
  };
  std::string name1, name2, first_unknown;
  std::vector<int> indices;
  int unknown = 0;
  std::string base = folder;
  // The base drops its trailing slash unless it is the root "/"; "a/b/" becomes "a/b", and an
  // empty base falls back to the working directory or ".".
  if (base.size() > 1) base.pop_back();
  char here[GlobalUtil::kPathMax];
  if (base.empty()) base = getcwd(here, sizeof(here)) ? here : ".";
  auto warn_unknown = [&]() { korv_modelio::WarnUnknownPhotos(unknown, "records", first_unknown, base); };
  while (in >> name1) {
    ++record;
    long long N = 0;
    // N is read as a long long so that huge values are rejected instead of wrapping, and the limit
    // INT_MAX / 2 keeps 2 * N and the offset n within int.
    if (!(in >> name2 >> N) || N < 0 || N > INT_MAX / 2) {
      malformed();
      warn_unknown();
      return imported;
    }
    // Photos are looked up before the numbers are read, but the numbers are still consumed for
    // unknown photos so the stream stays aligned with the next record.
    const int s1 = find_photo(name1), s2 = find_photo(name2);
    if (N == 0) continue;
    // Grown as numbers arrive, so a wrong count cannot reserve more than
    // the file holds.
    indices.clear();
    for (long long k = 0; k < 2 * N; ++k) {
      int v;
      if (!(in >> v)) {
        malformed();
        warn_unknown();
        return imported;
      }
      indices.push_back(v);
    }
    if (s1 < 0 || s2 < 0) {
      // Every unknown record is counted, but only the first unresolved name is kept for the
      // warning.
      if (unknown++ == 0) first_unknown = s1 < 0 ? name1 : name2;
      continue;
    }
    if (s1 == s2) continue;
    const int n = static_cast<int>(N);
    GlobalTasks::GlobalPrintFormated("%03d and %03d: %d matches\r\n", s1, s2, n);
    // The first n indices must fit the first named photo, and the next n must fit the second.
    if (!image_list[s1]->ValidateIndex(indices.data(), n) || !image_list[s2]->ValidateIndex(indices.data() + n, n)) {
      GlobalTasks::GlobalPrintFormated("ERROR: indices out of range\r\n");
      if (rejected++ == 0) first_rejected = record;
      continue;
    }
    // Pairs are stored under (smaller slot, larger slot), and the matrix grows to cover the larger
    // slot.
    const int a = std::min(s1, s2), b = std::max(s1, s2);
    EnsurePairMatrixSize(b + 1);
    TwoViewMatcher*& m = pair_matrix.at(a, b);
    if (m == nullptr) m = new TwoViewMatcher(*image_list[a], *image_list[b]);
    // An existing matcher is reused, but its geometry is reset and its count zeroed before the new
    // matches replace the old ones.
    m->ResetGeometry();
    m->NM = 0;
    m->putative_matches.resize(n, 2);
    // Row 0 belongs to the smaller slot whatever order the file names them.
    const int* row0 = s1 < s2 ? indices.data() : indices.data() + n;
    const int* row1 = s1 < s2 ? indices.data() + n : indices.data();
    std::copy(row0, row0 + n, m->putative_matches[0]);
    std::copy(row1, row1 + n, m->putative_matches[1]);
    m->NM = n;
    m->SaveDefaultPMatch(0);
    ++imported;
  }
  // Reading a string fails only at end of file or on a stream error, so stopping anywhere else
  // counts as malformed.
  if (!in.eof()) malformed();
  warn_unknown();
  if (rejected > 0)
    GlobalTasks::GlobalPrintFormated("WARNING: %d records of %s, the first record %d, name features the photos do not "
                                     "have and are left out; %d pairs are imported\r\n",
                                     rejected, path, first_rejected, imported);
  return imported;
}

// ---- Small writers

void NViewMatcher::SaveTwoViewMatch(const char* path) {
  const int i = current_pair_first, j = current_pair_second;
  // Needs a current pair of two distinct slots, both inside the image list.
  if (path == nullptr || i < 0 || j < 0 || i >= image_count() || j >= image_count() || i == j) return;
  BasicImage* photos[2] = {image_list[i], image_list[j]};
  for (const BasicImage* photo : photos)
    if (!photo || photo->title[0] == 0 || photo->title[0] == '?') return;
  std::vector<char> target(BasicImage::kPathMax + 16);
  // The path is copied and expanded to a full path so that photo names can be written relative to
  // the target.
  snprintf(target.data(), target.size(), "%s", path);
  GlobalUtil::GetFullFilePath(target.data());

  std::ostringstream out;
  out.imbue(std::locale::classic());
  // The header is followed by a camera count of 2 and one line per photo giving its name, focal
  // length and fixed values.
  out << "NVM_V3\n2\n";
  korv_modelio::NamesNotReadBack unread(target.data());
  for (BasicImage* photo : photos) {
    out << korv_modelio::WrittenPhotoName(*photo, target.data()) << '\t' << photo->GetFocalLength()
        << " 1 0 0 0 0 0 0 0 0\n";
    unread.Check(*photo);
  }
  out << "0\n0\n";
  const std::string text = out.str();
  // Names that will not read back are reported only if the whole file was written.
  if (GlobalUtil::WriteWholeFile(path, text.data(), text.size())) unread.Report(path);
}

void NViewMatcher::SaveTemporaryCommand(const char* path) {
  if (path == nullptr) return;
  // Each usable title becomes "move "<title>.*" temp\", which moves every file sharing that title
  // into the new folder.
  std::string text = "mkdir temp\n";
  for (const BasicImage* photo : image_list) {
    if (!photo || photo->title[0] == 0 || photo->title[0] == '?') continue;
    const std::string name = ScriptQuoted(std::string(photo->title) + ".*");
    if (name.empty()) {
      GlobalTasks::GlobalPrintFormated("WARNING: %s cannot be named safely in a script, left out\r\n", photo->title);
      continue;
    }
    text += "move " + name + " temp\\\n";
  }
  GlobalUtil::WriteWholeFile(path, text.data(), text.size());
}

void NViewMatcher::ModelNV::WritePhotoINFO(std::ostream& out) {
  out << camera_count() << '\n';
  for (int image : camera_list) {
    const BasicImage* p = photo(image);
    if (!p || p->title[0] == 0 || p->title[0] == '?') continue;
    // PhotoINFO:: selects the width and height members of that base.
    out << p->title << ' ' << p->PhotoINFO::width << ' ' << p->PhotoINFO::height << '\n';
  }
  out << "\n\n";
}

void NViewMatcher::WritePhotoINFO(const char* path) {
  if (path == nullptr) return;
  std::ostringstream out;
  out.imbue(std::locale::classic());
  for (ModelNV* model : model_list)
    if (model && model->camera_count() > 1) model->WritePhotoINFO(out);
  const std::string text = out.str();
  GlobalUtil::WriteWholeFile(path, text.data(), text.size());
}
