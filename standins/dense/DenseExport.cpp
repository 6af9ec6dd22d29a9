/*
 * Loads the dense export folder and decodes its photos on demand. ReadDenseExport reads list.txt,
 * then one projection file per listed photo, then the Bundler file, whose camera count must match
 * the list; the caller's object is replaced only when every file parsed. ReadProjection derives
 * each camera's centre, focal length and depth sign once, so Project needs only a matrix product.
 * ReadPhoto decodes a JPEG with libjpeg at a power-of-two reduction, halves further in software
 * past 1/8, and records the scale back to full-size pixels.
 */
#include "DenseExport.h"

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <jpeglib.h>
#include <jerror.h>

#include "DenseCommon.h"

namespace dense {

namespace {

// Caps on what the text files may make us read or allocate: the list's bytes, the photos it may
// name and the measurements of one bundle point.
constexpr size_t kMaxListBytes = 64u << 20;
constexpr int kMaxCameras = 1 << 20;
constexpr int kMaxMeasurements = 1 << 20;
// Bounds what a JPEG header may make us allocate.
constexpr long long kMaxPixels = 1LL << 28;

// Fills a printf-style pattern with the number: "%08d.txt" with 3 gives "00000003.txt".
std::string NumberedName(const char* format, int number) {
  char name[64];
  std::snprintf(name, sizeof(name), format, number);
  return name;
}

bool ReadList(const std::string& folder, std::vector<std::string>& photos) {
  std::string text;
  if (!ReadWholeFile(folder + "list.txt", text, kMaxListBytes))
    return Error("cannot read the image list " + folder + "list.txt");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Drops the carriage return of a CRLF list; blank lines are skipped and every other line is
    // taken relative to the folder.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    photos.push_back(folder + line);
  }
  if (photos.empty()) return Error("the image list " + folder + "list.txt names no photo");
  return true;
}

bool ReadProjection(const std::string& path, ExportCamera& camera) {
  std::ifstream in(path);
  if (!in) return Error("cannot read the camera file " + path);
  std::string word;
  if (!(in >> word) || word != "CONTOUR") return Error("camera file does not start with CONTOUR: " + path);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(in >> camera.P[r][c]) || !std::isfinite(camera.P[r][c]))
        return Error("camera file holds no 3x4 matrix: " + path);
  const double (*P)[4] = camera.P;
  // Determinant of the left 3x3 part M; s is the length of its third row, which carries the
  // matrix's free scale.
  double det = P[0][0] * (P[1][1] * P[2][2] - P[1][2] * P[2][1]) -
               P[0][1] * (P[1][0] * P[2][2] - P[1][2] * P[2][0]) +
               P[0][2] * (P[1][0] * P[2][1] - P[1][1] * P[2][0]);
  double s = std::sqrt(P[2][0] * P[2][0] + P[2][1] * P[2][1] + P[2][2] * P[2][2]);
  // The bound scales with s cubed, so the test does not depend on how the matrix was scaled; the
  // negated form also refuses a NaN determinant or scale.
  if (!(std::fabs(det) > 1e-12 * s * s * s) || !(s > 0))
    return Error("camera file holds a degenerate matrix: " + path);
  // Centre: the null vector of P, -M^-1 p4 by Cramer's rule.
  double M[3][3], b[3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) M[r][c] = P[r][c];
    b[r] = -P[r][3];
  }
  for (int k = 0; k < 3; ++k) {
    double A[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) A[r][c] = (c == k) ? b[r] : M[r][c];
    double dk = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
                A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
    camera.centre[k] = dk / det;
  }
  // With zero skew, row 0 = f r0 + cx r2 and row 1 = f r1 + cy r2 (up to the
  // matrix's scale s), so f is what remains after removing the r2 part.
  double focal = 0;
  // After dividing by s the third row is the unit vector r2; c is the row's component along r2 and
  // v what remains, whose length is f. Rows 0 and 1 each give an estimate and the two are
  // averaged.
  for (int r = 0; r < 2; ++r) {
    double c = 0, n2 = 0;
    for (int k = 0; k < 3; ++k) c += P[r][k] * P[2][k] / (s * s);
    for (int k = 0; k < 3; ++k) {
      double v = P[r][k] / s - c * P[2][k] / s;
      n2 += v * v;
    }
    focal += 0.5 * std::sqrt(n2);
  }
  camera.focal = focal;
  // Example: a matrix scaled by -2 has det(M) < 0 and s = 2, so depth_scale is -0.5 and a point in
  // front, whose third coordinate is negative, gets a positive depth.
  camera.depth_scale = (det > 0 ? 1 : -1) / s;
  return true;
}

bool ReadBundle(const std::string& path, int camera_count, std::vector<SparsePoint>& points) {
  std::ifstream in(path);
  if (!in) return Error("cannot read the bundle file " + path);
  std::string line;
  if (!std::getline(in, line) || line.compare(0, 13, "# Bundle file") != 0)
    return Error("not a bundle file: " + path);
  long long ncam = -1, npt = -1;
  if (!(in >> ncam >> npt) || ncam < 0 || npt < 0) return Error("bundle file without counts: " + path);
  if (ncam != camera_count)
    return Error("bundle file has " + std::to_string(ncam) + " cameras, the image list " +
                 std::to_string(camera_count) + ": " + path);
  double v;
  // A Bundler camera holds 15 numbers (focal length, two distortion terms, rotation, translation);
  // they are only skipped, since the projection files already give each camera. ncam equals the
  // list's count here, which bounds this loop.
  for (long long i = 0; i < 15 * ncam; ++i)
    if (!(in >> v)) return Error("bundle file cut short in camera " + std::to_string(i / 15) + ": " + path);
  // No reserve from the file's count: the vector grows only with what is read.
  for (long long p = 0; p < npt; ++p) {
    SparsePoint point;
    int rgb[3], n = 0;
    // Colour, feature number and image position are read only to move past them; of each
    // measurement just the camera is kept.
    if (!(in >> point.X[0] >> point.X[1] >> point.X[2] >> rgb[0] >> rgb[1] >> rgb[2] >> n) ||
        n < 0 || n > kMaxMeasurements)
      return Error("bundle file cut short or damaged at point " + std::to_string(p) + ": " + path);
    for (int k = 0; k < n; ++k) {
      long long cam, feature;
      double x, y;
      if (!(in >> cam >> feature >> x >> y))
        return Error("bundle file cut short at point " + std::to_string(p) + ": " + path);
      if (cam < 0 || cam >= ncam)
        return Error("bundle file names camera " + std::to_string(cam) + " of " + std::to_string(ncam) +
                     " at point " + std::to_string(p) + ": " + path);
      point.cameras.push_back(static_cast<int>(cam));
    }
    if (!std::isfinite(point.X[0]) || !std::isfinite(point.X[1]) || !std::isfinite(point.X[2]))
      return Error("bundle file holds a point that is not finite: " + path);
    std::sort(point.cameras.begin(), point.cameras.end());
    // A point measured twice in camera 4 and once in camera 1 ends with cameras {1, 4}.
    point.cameras.erase(std::unique(point.cameras.begin(), point.cameras.end()), point.cameras.end());
    points.push_back(std::move(point));
  }
  return true;
}

// The library's manager must be the first member: libjpeg hands the callbacks a pointer to it, and
// they cast that pointer to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool truncated;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's exit on fatal errors: the text is formatted into the struct and control jumps
// back to the setjmp in DecodeJpeg.
void OnJpegError(j_common_ptr info) {
  JpegError* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Installed in place of the library's printer, so no warning or trace is printed; a negative level
// is a warning, and only the end-of-data one is recorded.
void OnJpegMessage(j_common_ptr info, int level) {
  // A photo cut short decodes with grey rows and only a warning; such a
  // photo would give wrong colours and scores, so it counts as damaged.
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
    reinterpret_cast<JpegError*>(info->err)->truncated = true;
}

// No object with a destructor lives in this frame: longjmp skips them.
bool DecodeJpeg(FILE* file, int denominator, Photo* photo, char* message) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = OnJpegError;
  error.manager.emit_message = OnJpegMessage;
  error.truncated = false;
  error.message[0] = 0;
  // setjmp returns zero on the first pass and nonzero when OnJpegError jumps back from inside any
  // libjpeg call below.
  if (setjmp(error.jump)) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", error.message);
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // Checked after the header and before any buffer is sized, so a header claiming huge dimensions
  // allocates nothing.
  if (static_cast<long long>(info.image_width) * info.image_height > kMaxPixels) {
    std::snprintf(message, JMSG_LENGTH_MAX, "photo too large");
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  info.scale_num = 1;
  info.scale_denom = denominator;
  jpeg_start_decompress(&info);
  photo->full_width = info.image_width;
  photo->full_height = info.image_height;
  photo->width = info.output_width;
  photo->height = info.output_height;
  photo->rgb.resize(static_cast<size_t>(photo->width) * photo->height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &photo->rgb[static_cast<size_t>(info.output_scanline) * photo->width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // The end-of-data warning is raised only while rows are read, so truncation is known only after
  // the loop.
  if (error.truncated) {
    std::snprintf(message, JMSG_LENGTH_MAX, "photo cut short");
    return false;
  }
  return true;
}

// Each output pixel is the rounded mean of a 2x2 block: 1, 2, 3 and 4 give (10 + 2) / 4 = 3. An
// odd last row or column is dropped.
void HalvePhoto(Photo& photo) {
  int w = photo.width / 2, h = photo.height / 2;
  std::vector<unsigned char> out(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            sum += photo.rgb[((static_cast<size_t>(2 * y + dy) * photo.width) + 2 * x + dx) * 3 + c];
        out[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>((sum + 2) / 4);
      }
  photo.rgb.swap(out);
  photo.width = w;
  photo.height = h;
}

}  // namespace

bool ReadDenseExport(const std::string& folder, DenseExport& out) {
  if (!IsFolder(folder)) return Error("no dense folder " + folder);
  DenseExport result;
  result.folder = folder;
  std::vector<std::string> photos;
  if (!ReadList(folder, photos)) return false;
  if (photos.size() > static_cast<size_t>(kMaxCameras)) return Error("too many photos in " + folder + "list.txt");
  result.cameras.resize(photos.size());
  for (size_t k = 0; k < photos.size(); ++k) {
    result.cameras[k].photo = photos[k];
    if (!ReadProjection(folder + "txt/" + NumberedName("%08d.txt", static_cast<int>(k)), result.cameras[k]))
      return false;
  }
  if (!ReadBundle(folder + "bundle.rd.out", static_cast<int>(photos.size()), result.points)) return false;
  // Reached only when every file parsed, so a failure leaves out untouched.
  out = std::move(result);
  return true;
}

bool Project(const ExportCamera& camera, const double X[3], double& x, double& y, double& depth) {
  const double (*P)[4] = camera.P;
  double h[3];
  for (int r = 0; r < 3; ++r) h[r] = P[r][0] * X[0] + P[r][1] * X[1] + P[r][2] * X[2] + P[r][3];
  // depth_scale fixes the matrix's scale and sign, so depth is positive exactly in front; the
  // negated test also refuses NaN.
  depth = h[2] * camera.depth_scale;
  if (!(depth > 0)) return false;
  x = h[0] / h[2];
  y = h[1] / h[2];
  return std::isfinite(x) && std::isfinite(y);
}

bool ReadPhoto(const std::string& path, int level, Photo& photo) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Error("cannot read the photo " + path);
  // Negative levels count as 0. libjpeg reduces at most by 8, so the decoder gets at most 1/8:
  // level 5 decodes at 1/8 and halves twice to 1/32.
  int shift = level < 0 ? 0 : level;
  int denominator = 1 << (shift < 3 ? shift : 3);
  Photo result;
  char message[JMSG_LENGTH_MAX];
  bool ok = DecodeJpeg(file, denominator, &result, message);
  std::fclose(file);
  if (!ok) return Error(std::string("damaged photo ") + path + ": " + message);
  for (int k = 3; k < shift && result.width >= 2 && result.height >= 2; ++k) HalvePhoto(result);
  if (result.width < 1 || result.height < 1) return Error("empty photo " + path);
  // Taken from the sizes actually decoded rather than from 1/2^level, so a size the reduction
  // rounded still maps consistently.
  result.scale_x = static_cast<double>(result.width) / result.full_width;
  result.scale_y = static_cast<double>(result.height) / result.full_height;
  photo = std::move(result);
  return true;
}

}  // namespace dense
