// The outside SIFT program `sift`, on VLFeat. Two command lines:
//   sift < image.pgm > result          reference layout on standard output
//   sift [options] -o result image.pgm VLFeat layout in the result file
// Any argument selects the VLFeat layout. Exit status 0 on success and 2 on
// any failure: the caller also counts 1 as success.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <vl/sift.h>
}

namespace {

constexpr int kFailure = 2;
// Bounds what a PGM header may make us allocate (about 16k x 16k).
constexpr long long kMaxPixels = 1LL << 28;

struct Options {
  // On intensities 0..255. VLFeat's usual 3.4 leaves small photos of plain
  // scenes (640 x 480) below 1000 features; 2.55 is the detector library's
  // contrast threshold of 0.03 on the same scale, so both routes agree.
  double peak_thresh = 2.55;
  double edge_thresh = 10.0;
  double norm_thresh = -1;   // < 0: VLFeat's default
  double magnif = -1;
  double window_size = -1;
  int first_octave = -1;     // -1 doubles the image first
  int octaves = -1;          // -1: as many as fit
  int levels = 3;
  bool vlfeat_layout = false;
  std::string output;        // empty: standard output
  std::string input;         // empty: standard input
};

struct Feature {
  float x, y, sigma, angle;  // VLFeat: pixel centres at integers, angle from +x towards +y
  unsigned char descriptor[128];
};

// Test switch: with KORV_SIFT_PAUSE naming a fifo, every run says "sift:
// paused" on its standard error once its features are found and waits
// until a byte is written into the fifo before it writes them, so that a
// test can act while it runs.
void PauseWhenAsked() {
  const char* fifo = std::getenv("KORV_SIFT_PAUSE");
  if (fifo == nullptr || fifo[0] == 0) return;
  // Open before the line goes out, so that a writer who saw it finds a
  // reader; opened for writing too, so that it never reads as ended.
  const int fd = open(fifo, O_RDWR | O_CLOEXEC);
  std::fprintf(stderr, "sift: paused\n");
  std::fflush(stderr);
  char byte;
  while (fd >= 0 && read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (fd >= 0) close(fd);
}

void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "ERROR: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
}

bool ParseDouble(const char* text, double& value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (errno || *end || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool ParseInt(const char* text, int& value) {
  double v;
  if (!ParseDouble(text, v) || v != std::floor(v) || std::fabs(v) > 1e6) return false;
  value = static_cast<int>(v);
  return true;
}

// Long options take "--name=value" or "--name value".
bool ParseArguments(int argc, char** argv, Options& o) {
  o.vlfeat_layout = argc > 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc) return Fail("missing value of", arg.c_str()), false;
      o.output = argv[++i];
      continue;
    }
    if (arg == "-v" || arg == "--verbose") continue;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg, value;
      bool has_value = false;
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
      }
      if (name == "--output") {
        o.output = value;
        continue;
      }
      double* real = name == "--peak-thresh"   ? &o.peak_thresh
                     : name == "--edge-thresh" ? &o.edge_thresh
                     : name == "--norm-thresh" ? &o.norm_thresh
                     : name == "--magnif"      ? &o.magnif
                     : name == "--window-size" ? &o.window_size
                                               : nullptr;
      int* whole = name == "--first-octave" ? &o.first_octave
                   : name == "--octaves"    ? &o.octaves
                   : name == "--levels"     ? &o.levels
                                            : nullptr;
      if (!real && !whole) return Fail("unknown option", name.c_str()), false;
      if (!has_value) {
        if (i + 1 >= argc) return Fail("missing value of", name.c_str()), false;
        value = argv[++i];
      }
      bool ok = real ? ParseDouble(value.c_str(), *real) : ParseInt(value.c_str(), *whole);
      if (!ok) return Fail("bad value of", name.c_str()), false;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') return Fail("unknown option", arg.c_str()), false;
    if (!o.input.empty()) return Fail("more than one input image", arg.c_str()), false;
    o.input = arg;
  }
  if (o.levels < 1 || o.levels > 20 || o.first_octave < -3 || o.first_octave > 20)
    return Fail("option out of range", nullptr), false;
  return true;
}

// Reads a header number of a binary PGM, skipping blanks and comments.
bool ReadHeaderNumber(FILE* f, long long& value) {
  int c = std::fgetc(f);
  for (;;) {
    while (c != EOF && std::strchr(" \t\r\n", c)) c = std::fgetc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::fgetc(f);
  }
  if (c == EOF || c < '0' || c > '9') return false;
  value = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + (c - '0');
    if (value > kMaxPixels) return false;
    c = std::fgetc(f);
  }
  // One white-space character ends the number (before the raster).
  return c != EOF && std::strchr(" \t\r\n", c);
}

bool ReadPgm(FILE* f, int& width, int& height, std::vector<float>& pixels) {
  if (std::fgetc(f) != 'P' || std::fgetc(f) != '5') return Fail("not a binary PGM", nullptr), false;
  long long w, h, maxval;
  if (!ReadHeaderNumber(f, w) || !ReadHeaderNumber(f, h) || !ReadHeaderNumber(f, maxval) ||
      w < 1 || h < 1 || w * h > kMaxPixels || maxval < 1 || maxval > 65535)
    return Fail("bad PGM header", nullptr), false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  size_t count = static_cast<size_t>(w * h);
  int bytes = maxval > 255 ? 2 : 1;
  std::vector<unsigned char> raw(count * bytes);
  if (std::fread(raw.data(), 1, raw.size(), f) != raw.size())
    return Fail("PGM raster is short", nullptr), false;
  pixels.resize(count);
  double to_byte = 255.0 / maxval;
  for (size_t i = 0; i < count; ++i) {
    unsigned v = bytes == 2 ? (raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
    pixels[i] = static_cast<float>(std::min(v, static_cast<unsigned>(maxval)) * to_byte);
  }
  return true;
}

bool Detect(const Options& o, int width, int height, const std::vector<float>& pixels,
            std::vector<Feature>& out) {
  VlSiftFilt* filter = vl_sift_new(width, height, o.octaves, o.levels, o.first_octave);
  if (!filter) return Fail("out of memory for the scale space", nullptr), false;
  vl_sift_set_peak_thresh(filter, o.peak_thresh);
  vl_sift_set_edge_thresh(filter, o.edge_thresh);
  if (o.norm_thresh >= 0) vl_sift_set_norm_thresh(filter, o.norm_thresh);
  if (o.magnif >= 0) vl_sift_set_magnif(filter, o.magnif);
  if (o.window_size >= 0) vl_sift_set_window_size(filter, o.window_size);
  float vl[128];
  for (int err = vl_sift_process_first_octave(filter, pixels.data()); !err;
       err = vl_sift_process_next_octave(filter)) {
    vl_sift_detect(filter);
    const VlSiftKeypoint* keys = vl_sift_get_keypoints(filter);
    int n = vl_sift_get_nkeypoints(filter);
    for (int i = 0; i < n; ++i) {
      double angles[4];
      int count = vl_sift_calc_keypoint_orientations(filter, angles, keys + i);
      for (int a = 0; a < count; ++a) {
        vl_sift_calc_keypoint_descriptor(filter, vl, keys + i, angles[a]);
        Feature f;
        f.x = keys[i].x;
        f.y = keys[i].y;
        f.sigma = keys[i].sigma;
        f.angle = static_cast<float>(angles[a] > M_PI ? angles[a] - 2 * M_PI : angles[a]);
        // VLFeat turns its orientation bins the other way round: bin q of
        // each cell is bin (8 - q) mod 8 of ours. Unit floats become bytes of
        // a vector of length about 512.
        for (int cell = 0; cell < 16; ++cell)
          for (int q = 0; q < 8; ++q) {
            double v = std::floor(512.0 * vl[8 * cell + (8 - q) % 8] + 0.5);
            f.descriptor[8 * cell + q] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, v)));
          }
        out.push_back(f);
      }
    }
  }
  vl_sift_delete(filter);
  return true;
}

bool WriteDescriptor(FILE* f, const unsigned char* d, bool line_every_20) {
  for (int j = 0; j < 128; ++j) {
    bool end = line_every_20 ? (j % 20 == 19 || j == 127) : j == 127;
    if (std::fprintf(f, "%d%c", d[j], end ? '\n' : ' ') < 0) return false;
  }
  return true;
}

// Reference layout: "npoint 128", then row, column, scale, orientation and
// the descriptor. Its reader adds half a pixel and negates the orientation.
bool WriteReference(FILE* f, const std::vector<Feature>& features) {
  if (std::fprintf(f, "%zu 128\n", features.size()) < 0) return false;
  for (const Feature& p : features) {
    if (std::fprintf(f, "%.2f %.2f %.2f %.3f\n", p.y, p.x, p.sigma, p.angle) < 0) return false;
    if (!WriteDescriptor(f, p.descriptor, true)) return false;
  }
  return true;
}

// VLFeat layout: x, y, scale, orientation and the descriptor per line, read
// back as they are, so they are written in the stored convention already
// (pixel centres at half-integers, orientation negated as the other routes
// store it).
bool WriteVlfeat(FILE* f, const std::vector<Feature>& features) {
  for (const Feature& p : features) {
    if (std::fprintf(f, "%.3f %.3f %.3f %.3f ", p.x + 0.5f, p.y + 0.5f, p.sigma, -p.angle) < 0)
      return false;
    if (!WriteDescriptor(f, p.descriptor, false)) return false;
  }
  return true;
}

// A named result is written beside its target and renamed over it, so a
// failed run never leaves half a file under the result's name.
bool WriteResult(const Options& o, const std::vector<Feature>& features) {
  auto write = o.vlfeat_layout ? WriteVlfeat : WriteReference;
  if (o.output.empty()) return write(stdout, features) && std::fflush(stdout) == 0;
  std::string temp = o.output + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return Fail("cannot create the result beside", o.output.c_str()), false;
  // mkstemp makes the file private: give it the mode of the file it
  // replaces, or that of an ordinary new file.
  struct stat old;
  if (stat(o.output.c_str(), &old) == 0) {
    fchmod(fd, old.st_mode & 07777);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    unlink(name.data());
    return Fail("cannot write", o.output.c_str()), false;
  }
  bool ok = write(f, features);
  ok = (std::fflush(f) == 0) && ok;
  ok = (fsync(fd) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (ok && std::rename(name.data(), o.output.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(name.data());
    Fail("cannot write", o.output.c_str());
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: sift < image.pgm > result\n"
                 "       sift [--peak-thresh=T] [--edge-thresh=T] [--first-octave=N] "
                 "[--octaves=N] [--levels=N] [--norm-thresh=T] [--magnif=M] "
                 "[--window-size=W] -o result image.pgm\n");
    return kFailure;
  }
  FILE* in = stdin;
  if (!options.input.empty()) {
    in = std::fopen(options.input.c_str(), "rb");
    if (!in) return Fail("cannot open", options.input.c_str()), kFailure;
  }
  int width = 0, height = 0;
  std::vector<float> pixels;
  bool read = ReadPgm(in, width, height, pixels);
  if (in != stdin) std::fclose(in);
  if (!read) return kFailure;
  std::vector<Feature> features;
  if (!Detect(options, width, height, pixels, features)) return kFailure;
  PauseWhenAsked();
  return WriteResult(options, features) ? 0 : kFailure;
}
