// ---- pending: owned elsewhere
// Weak stand-ins for operations other branches define; each real definition
// replaces its stub at link time. They do the least that lets a dense export
// and run go through: photos are copied as they are, the Bundler file and the
// ASCII PLY reader cover only what the dense programs write and need.
#include <cstdio>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/GlobalUtil.h"
#include "modelio/PendingExport.h"

#if KORV_PENDING_PHOTOTHREAD
__attribute__((weak)) PhotoThread::PhotoThread(int workers) : workers_(workers) {}

__attribute__((weak)) PhotoThread::~PhotoThread() {}

// The photo is reloaded at 24 bits and saved as a JPEG at quality 95; the other arguments are not
// used.
__attribute__((weak)) void PhotoThread::UndistortPhotoMT(BasicImage* photo, double, int, const char* output_path,
                                                         int) {
  char path[BasicImage::kPathMax];
  if (photo == nullptr || !photo->GetFullPhotoPath(path)) return;
  BitmapRGBI bitmap;
  if (bitmap.LoadImagePath(path, 24)) bitmap.SaveJPEG(output_path, 95);
}
#endif

__attribute__((weak)) int NViewMatcher::SaveNVMatch(const char*, int) { return 0; }

// Writes cameras as focal, rotation and translation, then points as position, colour and
// observation list. Rows 1 and 2 of the rotation and of the translation are negated.
__attribute__((weak)) void NViewMatcher::ModelNV::SaveBundlerOut(const char* path, int) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(12);
  std::vector<int> reverse;
  GetReverseIndex(reverse);
  out << "# Bundle file v0.3\n" << camera_count() << " " << GetValidPointCount(2) << "\n";
  for (int image : camera_list) {
    const PMatrix& c = camera_matrices[image];
    const double f = c.focal;
    out << f << " 0 0\n";
    for (int r = 0; r < 3; ++r) {
      const double sign = r == 0 ? 1 : -1;
      out << sign * c.rotation[r][0] << " " << sign * c.rotation[r][1] << " " << sign * c.rotation[r][2] << "\n";
    }
    // Since the projection is diag(f, f, 1)·[rotation | t], the first two rows of column 3 are
    // divided by f to recover t, and the third row is already t.
    out << c.projection[0][3] / f << " " << -c.projection[1][3] / f << " " << -c.projection[2][3] << "\n";
  }
  // Only tracks from 1 up with state >= 2 are written, and each observation gives the camera's
  // index from GetReverseIndex with y negated.
  for (int t = 1; t < track_count; ++t) {
    const NVTrack& track = track_list[t];
    if (track.state < 2) continue;
    const ObservationList& list = observation_lists[t];
    out << track.position[0] << " " << track.position[1] << " " << track.position[2] << "\n"
        << int(track.color[0]) << " " << int(track.color[1]) << " " << int(track.color[2]) << "\n"
        << list.count;
    for (int k = 0; k < list.count; ++k) {
      const Observation& o = list.observations[k];
      out << " " << reverse[o.image] << " " << o.feature << " " << double(o.x) << " " << -double(o.y);
    }
    out << "\n";
  }
  const std::string text = out.str();
  GlobalUtil::WriteWholeFile(path, text.data(), text.size());
}

// Reads only ASCII files, and only properties declared after a vertex element are matched. Values
// are taken by name: x, y, z, nx, ny, nz and the red, green and blue fields. Returns 1 when at
// least one patch was added.
__attribute__((weak)) int NViewMatcher::ModelNV::LoadPLY(const char* path) {
  std::ifstream in(path);
  std::string line, word;
  if (!std::getline(in, line) || line != "ply") return 0;
  long vertices = 0;
  std::vector<std::string> names;
  bool vertex_element = false;
  while (std::getline(in, line) && line != "end_header") {
    std::istringstream words(line);
    words >> word;
    if (word == "format" && (!(words >> word) || word != "ascii")) return 0;
    if (word == "element") {
      words >> word;
      // A later non-vertex element ends property collection, so its properties are not read as
      // vertex fields.
      vertex_element = word == "vertex";
      if (vertex_element && !(words >> vertices)) return 0;
    } else if (word == "property" && vertex_element) {
      std::string type, name;
      words >> type >> name;
      names.push_back(name);
    }
  }
  const size_t before = patches.size();
  for (long v = 0; v < vertices; ++v) {
    DensePatch p = {};
    for (const std::string& name : names) {
      double value = 0;
      // Values are read as whitespace-separated tokens, so line breaks inside the vertex data do
      // not matter.
      if (!(in >> value)) break;
      const char* roles[] = {"x", "y", "z", "nx", "ny", "nz"};
      for (int k = 0; k < 6; ++k)
        if (name == roles[k]) (k < 3 ? p.position[k] : p.normal[k - 3]) = static_cast<float>(value);
      if (name == "diffuse_red" || name == "red") p.color[0] = static_cast<unsigned char>(value);
      if (name == "diffuse_green" || name == "green") p.color[1] = static_cast<unsigned char>(value);
      if (name == "diffuse_blue" || name == "blue") p.color[2] = static_cast<unsigned char>(value);
    }
    // The first unreadable value stops loading, and the vertex being read is not added.
    if (!in) break;
    patches.push_back(p);
  }
  return patches.size() > before ? 1 : 0;
}
