// Ground control points: the ".gcp" file (control points or camera
// positions) and the ".gcpx" target list, the correspondences a model gets
// from them, and the texts and inputs of the point dialog.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "geometry/VisionUtil.h"
#include "modelio/ModelFileText.h"

namespace {

using ControlPoint = NViewTransformData::ControlPoint;
using PointTransform = NViewTransformData::PointTransform;

// Printed after each target set in image mode, to separate the entries in the log.
const char kDashLine[] = "----------------------------------------------------------------\r\n";

// Shortest text that reads back as the same double: world coordinates are
// often earth-centred (millions of metres) and must survive a save.
std::string Exact(double v) {
  char buffer[64];
  // std::to_chars with no format or precision writes the shortest text that std::from_chars reads
  // back as the same double, and 64 bytes holds any such text.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
  return std::string(buffer, result.ptr);
}

std::vector<std::string> Words(const std::string& line) {
  // Splits on any run of whitespace, so tabs and repeated spaces between fields are allowed; a
  // blank line gives no words.
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

bool ParseNumber(const std::string& text, double& v) {
  const char* begin = text.c_str();
  char* end = nullptr;
  v = std::strtod(begin, &end);
  // The whole word must be a number: "12.5" parses, "12.5m" stops with end at 'm' and fails, and
  // "inf" or "nan" fail the finite test even though strtod accepts them.
  return end != begin && *end == 0 && std::isfinite(v);
}

// A word and then as many numbers as parse, at most max_numbers: the
// field count, 0 for a blank line.
int ParseFields(const std::string& line, std::string& word, double* numbers, int max_numbers) {
  // Returns 1 plus the count of leading numbers after the word; the first word that is not a
  // number ends the count. "a.jpg 10 20 1 2 3" gives 6, "a.jpg 10 x 3" gives 2, "a.jpg" alone
  // gives 1, and more than five numbers still give 6.
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return 0;
  word = words[0];
  int k = 0;
  while (k < max_numbers && k + 1 < static_cast<int>(words.size()) && ParseNumber(words[k + 1], numbers[k])) ++k;
  return k + 1;
}

bool StartsNumeric(const std::string& text) {
  // Only leading whitespace is skipped; a sign, a dot or a digit marks a line that starts with X
  // rather than with a name.
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  const char c = text[b];
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9');
}

// The first of n numbers that is too large to use, -1 when none is.
int TooLarge(const double* v, int n) {
  // The index is returned so that the caller can print the offending value itself.
  for (int k = 0; k < n; ++k)
    if (!korv_modelio::UsableCoordinate(v[k])) return k;
  return -1;
}

void ReportTooLarge(const char* path, size_t line, double v) {
  // Callers pass the vector index plus one, a 1-based number counted over all lines of the file,
  // the leading comments included.
  GlobalTasks::GlobalPrintFormated("ERROR: %s, line %d: %g is too large a number (sizes up to %g are read)\r\n", path,
                                   static_cast<int>(line), v, korv_modelio::kLargestCoordinate);
}

// "X Y Z" (a numeric start) or "name X Y Z".
bool ParseTarget(const std::string& line, double XYZ[3]) {
  const std::vector<std::string> words = Words(line);
  // For "P1 10 20 30" first is 1 and words 1 to 3 are read; for "10 20 30" first is 0. Words after
  // the three numbers are ignored, so "10 20 30 note" is accepted.
  const int first = StartsNumeric(line) ? 0 : 1;
  if (static_cast<int>(words.size()) < first + 3) return false;
  for (int k = 0; k < 3; ++k)
    if (!ParseNumber(words[first + k], XYZ[k])) return false;
  return true;
}

// The title of a file name: no folder, no extension.
std::string TitleOf(const std::string& name) {
  // BreakFileTitleExt takes a writable char*, so it works on a null-terminated copy; title points
  // into that copy and becomes a std::string on return, while the buffer still exists.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back(0);
  char *title = nullptr, *ext = nullptr;
  GlobalUtil::BreakFileTitleExt(buffer.data(), title, ext);
  return title;
}

// Appends to lines without clearing them; ReadControlPointFile clears them first.
bool ReadLines(const char* path, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // A trailing carriage return is dropped, so files with CRLF endings split into the same lines
    // as LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

// WGS84 earth-centred to latitude, longitude (degrees) and height
// (Bowring's formula).
void EcefToGeodetic(const double Y[3], double& latitude, double& longitude, double& height) {
  const double a = 6378137, b = 6356752.314245179;
  // p is the distance from the polar axis; theta seeds the single Bowring step that gives the
  // latitude phi.
  const double p = std::sqrt(Y[0] * Y[0] + Y[1] * Y[1]);
  const double theta = std::atan2(a * Y[2], b * p);
  const double st = std::sin(theta), ct = std::cos(theta);
  const double phi = std::atan2(Y[2] + 42841.31151331383 * st * st * st, p - 42697.6727071805 * ct * ct * ct);
  const double sp = std::sin(phi);
  latitude = phi * 57.29577951308232;
  // atan2 on the two equatorial coordinates puts the longitude in the right quadrant over the full
  // range of -180 to 180 degrees.
  longitude = std::atan2(Y[1], Y[0]) * 57.29577951308232;
  height = p / std::cos(phi) - a / std::sqrt(1 - 0.0066943799901414 * sp * sp);
}

}  // namespace

// ---- Files

int NViewMatcher::SaveControlPoints(const char* path) {
  const std::vector<ControlPoint>& points = transform_data.control_points;
  // With no points or no path nothing is written and 0 is returned, so an existing file is left as
  // it was.
  if (points.empty() || path == nullptr) return 0;
  std::string text =
      "# Each line of the GCP is as follows: \n"
      "# FileName image_point_x image_point_y 3d_point_x 3d_point_y 3d_point_z\n";
  for (const ControlPoint& p : points) {
    // Points whose slot is out of range or empty, or whose photo has no usable title, are left
    // out; the saved file still loads, just with fewer lines.
    if (p.image < 0 || p.image >= image_count() || !image_list[p.image]) continue;
    const BasicImage& photo = *image_list[p.image];
    if (photo.title == nullptr || photo.title[0] == 0 || photo.title[0] == '?') continue;
    // Each line is written as title.extension plus five numbers, six fields in all, so it reads
    // back in the control point layout: the reader strips folder and extension with TitleOf and
    // looks the photo up by title. Exact keeps earth-centred coordinates unchanged through a save
    // and load.
    text += std::string(photo.title) + "." + photo.extension + " " + Exact(p.image_x) + " " + Exact(p.image_y) + " " +
            Exact(p.world_x) + " " + Exact(p.world_y) + " " + Exact(p.world_z) + "\n";
  }
  // A failed write has said why.
  return GlobalUtil::WriteWholeFile(path, text.data(), text.size()) ? 1 : 0;
}

namespace {

// What the data lines of a ".gcp" file give, read in one pass.
struct ControlPointLines {
  // The values equal the field count of a line in each layout (a name plus 3 or 5 numbers), so a
  // line's field count is compared with layout directly.
  enum { kUnknown = 0, kCameras = 4, kControlPoints = 6 };
  int layout = kUnknown;
  // The lines whose photo is loaded, with their slot and numbers.
  struct Line {
    // slot is the index in the photo list found by title; v holds image x, image y and world X Y Z
    // for a control point, or only X Y Z for a camera position.
    int slot;
    double v[5];
  };
  std::vector<Line> found;
  std::vector<std::string> unknown;  // titles of photos that are not loaded
  bool damaged = false;              // a line that ends the reading
  bool user_break = false;
};

// Walks the data lines from `first` on. The fatal errors are always said;
// with `say` also the layout and each photo that is not loaded, as the
// loader reports them line by line.
ControlPointLines ReadControlPointLines(NViewMatcher& workspace, const char* path,
                                        const std::vector<std::string>& lines, size_t first, bool say) {
  // The first non-blank line fixes the layout and each later line must match it: "a.jpg 100 200 1
  // 2 3" sets the control point layout, and a later "b.jpg 1 2 3" for a loaded photo then ends the
  // reading as damaged.
  ControlPointLines read;
  for (size_t k = first; k < lines.size(); ++k) {
    // Each line looks its photo up among all photos.
    if (GlobalTasks::__TerminateFlag) {
      // After a stop request, found holds the lines read so far; the caller decides what to keep.
      read.user_break = true;
      break;
    }
    std::string word;
    ControlPointLines::Line line;
    const int fields = ParseFields(lines[k], word, line.v, 5);
    // A blank line gives 0 fields and is skipped before it can set the layout.
    if (fields == 0) continue;
    if (read.layout == ControlPointLines::kUnknown) {
      if (fields == 4) {
        if (say) GlobalTasks::GlobalPrintFormated("Loading camera coordinates\r\n");
        read.layout = ControlPointLines::kCameras;
      } else if (fields == 6) {
        if (say) GlobalTasks::GlobalPrintFormated("Loading GCP coordinates\r\n");
        read.layout = ControlPointLines::kControlPoints;
      } else {
        GlobalTasks::GlobalPrintFormated("ERROR: bad file format in %s\r\n", path);
        read.damaged = true;
        break;
      }
    }
    const std::string title = TitleOf(word);
    line.slot = workspace.FindImageByTitle(title.c_str());
    // The layout step above runs even for a line whose photo is missing, so such a first line
    // still sets the layout; its own field count is never compared with the layout.
    if (line.slot < 0) {
      if (say) GlobalTasks::GlobalPrintFormated("ERROR: %s not found.\r\n", title.c_str());
      read.unknown.push_back(title);
      continue;
    }
    if (fields != read.layout) {
      GlobalTasks::GlobalPrintFormated("ERROR: different number of arguments at lines\r\n");
      read.damaged = true;
      break;
    }
    // Such a number is finite but overflows in the fit and the triangulation.
    const int large = TooLarge(line.v, fields - 1);
    // fields - 1 numbers are checked: 3 on a camera line, 5 on a control point line.
    if (large >= 0) {
      // k + 1 turns the vector index into the 1-based line number of the file.
      ReportTooLarge(path, k + 1, line.v[large]);
      read.damaged = true;
      break;
    }
    read.found.push_back(line);
  }
  return read;
}

// The leading comment lines.
size_t FirstDataLine(const std::vector<std::string>& lines) {
  // Only an unbroken run of '#' lines at the top is skipped; an empty line ends the run, and any
  // '#' line after it is read as data.
  size_t first = 0;
  while (first < lines.size() && !lines[first].empty() && lines[first][0] == '#') ++first;
  return first;
}

// Why a read ".gcp" file can transform no model whatever the models are
// ("" when it may): too few of its lines name a loaded photo.
std::string WhyNoTransform(const ControlPointLines& read) {
  const int n = static_cast<int>(read.found.size());
  // unknown holds one entry per skipped line, so the count in the message below counts lines
  // naming photos that are not loaded.
  const std::string first_unknown = read.unknown.empty() ? "" : " (first not loaded: " + read.unknown[0] + ")";
  // A file with no data lines keeps kUnknown; this test comes before the counts, so such a file is
  // not reported as having zero loaded photos.
  if (read.layout == ControlPointLines::kUnknown) return "it holds no control point and no camera position";
  if (n == 0) return "none of its " + std::to_string(read.unknown.size()) + " photos is loaded" + first_unknown;
  if (read.layout == ControlPointLines::kCameras) {
    if (n < 2)
      return "it gives the position of 1 loaded photo; a transformation needs at least 2" + first_unknown;
    return "";
  }
  // A model needs six control points, two of them on one world point
  // (the points of all photos count towards the six).
  if (n < 6)
    return "it gives " + std::to_string(n) + " control points in loaded photos; a transformation needs at least 6" +
           first_unknown;
  // World points are compared for exact equality, as MatchControlPoints compares them. Six points
  // where the second and fifth both read 10 20 30 pass at the first equal pair; six distinct world
  // points fail.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) {
      const double* a = read.found[i].v + 2;
      const double* b = read.found[j].v + 2;
      if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) return "";
    }
  }
  return "no two of its control points share a world point";
}

}  // namespace

int NViewMatcher::LoadControlPoints(const char* path) {
  // A null or empty path fails without a message.
  if (path == nullptr || path[0] == 0) return 0;
  std::vector<std::string> lines;
  if (!ReadControlPointFile(path, lines)) return 0;
  return LoadControlPointLines(path, lines);
}

int NViewMatcher::ReadControlPointFile(const char* path, std::vector<std::string>& lines) {
  // Cleared so that a failed read leaves lines empty and a good one leaves only this file's lines.
  lines.clear();
  // A folder opens as a stream and reads as nothing.
  std::string why = GlobalUtil::WhyUnreadable(path);
  // An empty reason from WhyUnreadable lets the open go ahead; the open itself can still fail.
  if (why.empty() && !ReadLines(path, lines)) why = "it cannot be opened";
  if (why.empty()) return 1;
  GlobalTasks::GlobalPrintFormated("ERROR: cannot open %s (%s)\r\n", path, why.c_str());
  return 0;
}

int NViewMatcher::CheckControlPointLines(const char* path, const std::vector<std::string>& lines) {
  // A target list transforms nothing; it is read as the loader reads it.
  if (strstr(path, ".gcpx")) return 1;
  // Read with say off, so the per-line notices print once, from the load that follows; fatal
  // errors still print here. The result is 1 only when the file is whole and WhyNoTransform finds
  // no reason.
  const ControlPointLines read = ReadControlPointLines(*this, path, lines, FirstDataLine(lines), false);
  // A stop request fails the check without a message.
  if (read.user_break) return 0;
  if (read.damaged) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is not loaded; nothing was changed\r\n", path);
    return 0;
  }
  const std::string why = WhyNoTransform(read);
  if (why.empty()) return 1;
  GlobalTasks::GlobalPrintFormated("ERROR: %s can transform no model: %s\r\n", path, why.c_str());
  return 0;
}

int NViewMatcher::LoadControlPointLines(const char* path, const std::vector<std::string>& lines) {
  const size_t first = FirstDataLine(lines);
  // A target list only replaces loaded_targets; control points and transforms are not touched.
  if (strstr(path, ".gcpx")) {
    std::vector<std::string> targets;
    for (size_t k = first; k < lines.size(); ++k) {
      std::string line = lines[k];
      // The normalised line is what gets stored, so SetTransformTarget's duplicate test compares
      // texts with the same spacing.
      GlobalUtil::RemoveExtraWhiteSpace(line);
      if (line.empty() || line.find_first_not_of(" \t") == std::string::npos) continue;
      double XYZ[3];
      const bool parsed = ParseTarget(line, XYZ);
      // A line that fails to parse is never size-checked; one that parses but is too large is
      // reported and skipped like an unreadable one.
      const int large = parsed ? TooLarge(XYZ, 3) : -1;
      if (large >= 0)
        ReportTooLarge(path, k + 1, XYZ[large]);
      else if (parsed)
        targets.push_back(line);
      else
        GlobalTasks::GlobalPrintFormated("ERROR: line %d of %s is not \"X Y Z\" or \"name X Y Z\"; skipped\r\n",
                                         static_cast<int>(k + 1), path);
    }
    // Replaces the previous list wholesale, with an empty one when no line parses.
    transform_data.loaded_targets = targets;
    GlobalTasks::GlobalPrintFormated("%d 3D coordinates are loaded\r\n", static_cast<int>(targets.size()));
    return 1;
  }

  // Everything is read first and taken over only when the whole file was
  // good, so that a damaged file leaves the points and transforms as they were.
  ModelNV* model = GetCurrentModel();
  // Read with say on, so the layout and each missing photo are reported as the lines come.
  const ControlPointLines read = ReadControlPointLines(*this, path, lines, first, true);
  if (read.damaged) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s is not loaded; nothing was changed\r\n", path);
    return 0;
  }
  std::vector<ControlPoint> points;
  std::vector<PointTransform> cameras;
  for (const ControlPointLines::Line& line : read.found) {
    const double* v = line.v;
    if (read.layout == ControlPointLines::kCameras) {
      // A camera position needs the photo's pose in the current model: its camera centre becomes
      // the source and the file's XYZ the target.
      if (!model->HaveFrame(line.slot)) {
        GlobalTasks::GlobalPrintFormated("ERROR: %s not in current model\r\n", image_list[line.slot]->title);
        continue;
      }
      PointTransform c;
      std::copy(model->camera_matrices[line.slot].center, model->camera_matrices[line.slot].center + 3, c.source);
      std::copy(v, v + 3, c.target);
      cameras.push_back(c);
    } else {
      ControlPoint p;
      p.image = line.slot;
      p.has_target = 1;
      // match_state 0 means not yet paired; UpdateManualTransformation below sets the pairing
      // through MatchControlPoints.
      p.match_state = 0;
      p.image_x = v[0];
      p.image_y = v[1];
      p.world_x = v[2];
      p.world_y = v[3];
      p.world_z = v[4];
      points.push_back(p);
    }
  }
  const int layout = read.layout;

  // After a stop what was read stays, without the summary and the estimate.
  if (read.user_break) {
    // The earlier transforms are cleared even though only part of the file was read, and 0 reports
    // the stop.
    DataLock lock(this);
    transform_data.ResetGlobalTransformData();
    model->model_transform.ResetTransformationData();
    if (layout == ControlPointLines::kControlPoints) transform_data.control_points = points;
    if (layout == ControlPointLines::kCameras) model->model_transform.correspondences = cameras;
    return 0;
  }
  if (layout == ControlPointLines::kControlPoints) {
    {
      // The photo and model views draw these lists.
      DataLock lock(this);
      // The inner block releases the lock before UpdateManualTransformation, which takes the lock
      // itself to rebuild each model's correspondences.
      transform_data.ResetGlobalTransformData();
      model->model_transform.ResetTransformationData();
      transform_data.control_points = points;
    }
    GlobalTasks::GlobalPrintFormated("%d ground control points are loaded\r\n", static_cast<int>(points.size()));
    UpdateManualTransformation();
    return 1;
  }
  GlobalTasks::GlobalPrintFormated("%d camera coordinate are loaded\r\n", static_cast<int>(cameras.size()));
  // The fit is tried on a separate transform, so a failure leaves the model's transform as it was;
  // states 1 and 2 count as a result.
  ModelTransform estimate;
  estimate.correspondences = cameras;
  estimate.UpdateTransformation(1);
  if (estimate.state != 1 && estimate.state != 2) {
    GlobalTasks::GlobalPrintFormated("ERROR: insufficient points\r\n");
    // Returns 1: the file was read, though nothing in the model was changed.
    return 1;
  }
  DataLock lock(this);
  transform_data.ResetGlobalTransformData();
  ModelTransform& transform = model->model_transform;
  transform.ResetTransformationData();
  transform.correspondences = cameras;
  transform.scale = estimate.scale;
  // The 3x3 rotation is copied as nine contiguous doubles.
  std::copy(&estimate.rotation[0][0], &estimate.rotation[0][0] + 9, &transform.rotation[0][0]);
  std::copy(estimate.translation, estimate.translation + 3, transform.translation);
  transform.state = estimate.state;
  transform.PrintTransformation();
  // Switches the views to the single model and to point picking for the manual steps that follow.
  visual_param.single_model = 1;
  visual_param.point_pick_mode = 1;
  GlobalTasks::GlobalPrintFormated("Click \"GCP-based Transform\" for instructions\r\n");
  return 1;
}

// ---- Correspondences from control points

int NViewMatcher::MatchControlPoints(int m) {
  // An index outside the model list matches nothing and returns 0.
  if (m < 0 || m >= static_cast<int>(model_list.size())) return 0;
  const ModelNV& model = *model_list[m];
  std::vector<ControlPoint>& points = transform_data.control_points;
  int count = 0;
  // Each point is compared with all earlier ones.
  for (size_t i = 0; i < points.size() && !GlobalTasks::__TerminateFlag; ++i) {
    // Each point's match_state is reset when it is reached, so the earlier points it is compared
    // with already carry this call's states: -1 when their photo is not in model m, 0 unpaired, 1
    // paired.
    ControlPoint& p = points[i];
    if (!model.HaveFrame(p.image)) {
      p.match_state = -1;
      continue;
    }
    p.match_state = 0;
    for (size_t j = 0; j < i; ++j) {
      ControlPoint& q = points[j];
      if (q.match_state == -1 || q.world_x != p.world_x || q.world_y != p.world_y || q.world_z != p.world_z) continue;
      // count is the number of points newly paired: two fresh points add 2, joining a point
      // already paired adds 1. Three points at one world point in model m give 2 and then 1, a
      // total of 3.
      count += q.match_state == 0 ? 2 : 1;
      q.match_state = p.match_state = 1;
      // The first partner found is enough to mark the point.
      break;
    }
  }
  return count;
}

void NViewMatcher::ModelNV::SetTranformData2D(const std::vector<ControlPoint>& points) {
  model_transform.ResetTransformationData();
  // With five or fewer points no correspondence is made, in line with the six control points
  // WhyNoTransform asks for.
  if (points.size() <= 5) return;
  std::vector<char> used(points.size(), 0);
  // Each group is gathered over all later points.
  for (size_t i = 0; i < points.size() && !GlobalTasks::__TerminateFlag; ++i) {
    const ControlPoint& p = points[i];
    // Points of a world point already gathered, and points without a partner, are skipped.
    if (used[i] || p.match_state != 1) continue;
    std::vector<double> P, f, x, d;
    // j starts at i, so p itself opens its group; each member is marked used even when its photo
    // gives no view, so no point joins two groups.
    for (size_t j = i; j < points.size(); ++j) {
      const ControlPoint& q = points[j];
      if (used[j] || q.match_state != 1 || q.world_x != p.world_x || q.world_y != p.world_y || q.world_z != p.world_z)
        continue;
      used[j] = 1;
      // A point whose photo has no pose in this model or is not loaded adds no view to the
      // triangulation.
      if (!HaveFrame(q.image) || q.image >= image_count() || !photo(q.image)) continue;
      const BasicImage& image = *photo(q.image);
      const PMatrix& camera = camera_matrices[q.image];
      // Each view adds 12 projection values, one focal length, one image point and two distortion
      // terms to the arrays.
      P.insert(P.end(), &camera.projection[0][0], &camera.projection[0][0] + 12);
      f.push_back(camera.focal);
      // Image points are made relative to the photo centre: 1000,750 in a 2000x1500 photo becomes
      // 0,0.
      x.push_back(q.image_x - 0.5 * image.PhotoINFO::width);
      x.push_back(q.image_y - 0.5 * image.PhotoINFO::height);
      d.push_back(camera.radial_k1);
      // Only k1 is passed on; the second distortion term is always 0.
      d.push_back(0);
    }
    const int n = static_cast<int>(f.size());
    PointTransform c;
    // A group that cannot be triangulated gives no correspondence.
    if (n < 2 || !VisionUtil::TriangulateNP(n, P.data(), f.data(), x.data(), d.data(), c.source,
                                            workspace ? workspace->param_projection_distortion : 0))
      continue;
    // The source is the point TriangulateNP finds from the n views (with distortion setting 0 when
    // there is no workspace), and the target is the group's shared world point, so each group
    // gives at most one correspondence.
    c.target[0] = p.world_x;
    c.target[1] = p.world_y;
    c.target[2] = p.world_z;
    model_transform.correspondences.push_back(c);
  }
}

void NViewMatcher::UpdateManualTransformation() {
  // The views draw the correspondences rebuilt here.
  DataLock lock(this);
  const int total = static_cast<int>(transform_data.control_points.size());
  // Each model is matched, its correspondences rebuilt and its transform refit in turn; a stop
  // request ends the loop and leaves later models unchanged.
  for (int i = 0; i < static_cast<int>(model_list.size()) && !GlobalTasks::__TerminateFlag; ++i) {
    const int n = MatchControlPoints(i);
    if (n > 0) GlobalTasks::GlobalPrintFormated("Model #%d: %d (out of %d) GCPs can be used\r\n", i, n, total);
    // Runs even when nothing matched, so a model without pairs has its correspondences cleared.
    model_list[i]->SetTranformData2D(transform_data.control_points);
    model_list[i]->model_transform.UpdateTransformation(0);
  }
}

// ---- Point dialog

const char* NViewMatcher::GetTransformTarget(int image_mode, int with_lists) {
  // The result points into transform_data.text and stays valid only until the next call clears
  // that text.
  std::string& text = transform_data.text;
  text.clear();
  const ModelTransform& transform = GetCurrentModel()->model_transform;
  // In model mode with a solved transform (state 2), the first line is the newest correspondence's
  // source mapped to world coordinates.
  if (image_mode == 0 && !transform.correspondences.empty() && transform.state == 2) {
    double Y[3];
    transform.Apply(transform.correspondences.back().source, Y);
    char line[256];
    snprintf(line, sizeof(line), "%f %f %f\n", Y[0], Y[1], Y[2]);
    text += line;
  }
  // Typed targets come first, newest first since SetTransformTarget inserts at the front, then the
  // loaded ones.
  if (with_lists) {
    for (const std::string& s : transform_data.typed_targets) text += s + "\n";
    for (const std::string& s : transform_data.loaded_targets) text += s + "\n";
  }
  return text.c_str();
}

int NViewMatcher::GetTransformSource(int image_mode, char* buffer, size_t size) {
  // snprintf truncates to size, so any non-empty buffer ends up holding a terminated text.
  if (buffer == nullptr || size == 0) return 0;
  const NViewTransformData& data = transform_data;
  if (image_mode != 0) {
    // picked_index names an existing control point at the picked spot; outside the list only the
    // picked image position is shown.
    const int k = data.picked_index;
    if (k >= 0 && k < static_cast<int>(data.control_points.size())) {
      const ControlPoint& p = data.control_points[k];
      snprintf(buffer, size, "(%.3f %.3f); Existing GCP (%.3f %.3f) -> (%g %g %g)", data.picked_x, data.picked_y,
               p.image_x, p.image_y, p.world_x, p.world_y, p.world_z);
    } else {
      snprintf(buffer, size, "(%.3f %.3f)", data.picked_x, data.picked_y);
    }
    return 1;
  }
  const ModelTransform& transform = GetCurrentModel()->model_transform;
  // The picked point needs three coordinates; otherwise nothing is written and 0 is returned.
  if (transform.picked_point.size() != 3) return 0;
  const double* p = transform.picked_point.data();
  // Latitude, longitude and height are added only when ecef_target is set and the transform is
  // solved (state 2); otherwise the picked point is shown as it is.
  if (transform.ecef_target == 0 || transform.state != 2) {
    snprintf(buffer, size, "%f %f %f", p[0], p[1], p[2]);
    return 1;
  }
  double Y[3], latitude, longitude, height;
  transform.Apply(p, Y);
  EcefToGeodetic(Y, latitude, longitude, height);
  snprintf(buffer, size, "%f %f %f -> LLA: %f, %f %f", p[0], p[1], p[2], latitude, longitude, height);
  return 1;
}

int NViewMatcher::SetTransformTarget(int image_mode, const char* line) {
  if (line == nullptr) return 0;
  double XYZ[3];
  // Takes the same forms as a target list line: "X Y Z" or "name X Y Z".
  if (!ParseTarget(line, XYZ)) return 0;
  const int large = TooLarge(XYZ, 3);
  if (large >= 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: %g is too large a number (sizes up to %g are taken)\r\n", XYZ[large],
                                     korv_modelio::kLargestCoordinate);
    return 0;
  }
  // RemoveExtraWhiteSpace works on a writable buffer, so the line is copied with its terminator
  // first.
  std::vector<char> buffer(line, line + strlen(line) + 1);
  GlobalUtil::RemoveExtraWhiteSpace(buffer.data());
  const std::string text = buffer.data();
  // The normalised line goes to the front of the typed list only when neither list holds it, so
  // retyping a known target does not repeat it.
  std::vector<std::string>& typed = transform_data.typed_targets;
  const std::vector<std::string>& loaded = transform_data.loaded_targets;
  if (std::find(typed.begin(), typed.end(), text) == typed.end() &&
      std::find(loaded.begin(), loaded.end(), text) == loaded.end())
    typed.insert(typed.begin(), text);

  if (image_mode != 0) {
    std::vector<ControlPoint>& points = transform_data.control_points;
    // In image mode the world point goes to the newest control point and every model is refit;
    // with no control points only the typed list changes.
    if (!points.empty()) {
      ControlPoint& p = points.back();
      p.world_x = XYZ[0];
      p.world_y = XYZ[1];
      p.world_z = XYZ[2];
      p.has_target = 1;
      GlobalTasks::GlobalPrintFormated("#%0d: (%.3f, %.3f)\t (%g, %g, %g)\r\n%s", static_cast<int>(points.size()),
                                       p.image_x, p.image_y, p.world_x, p.world_y, p.world_z, kDashLine);
      UpdateManualTransformation();
    }
    return 1;
  }
  ModelTransform& transform = GetCurrentModel()->model_transform;
  // In model mode the newest correspondence gets the target; the transform is refit even when
  // there is no correspondence.
  if (!transform.correspondences.empty()) {
    std::copy(XYZ, XYZ + 3, transform.correspondences.back().target);
    GlobalTasks::GlobalPrintFormated("%f %f %f\r\n", XYZ[0], XYZ[1], XYZ[2]);
  }
  transform.UpdateTransformation(0);
  return 1;
}
