/*
 * Validates the generation options, builds one or two scenes and renders each camera on each
 * scene's path. Each view is written as a JPEG with an EXIF APP1 segment, then cameras.txt holds
 * the exact cameras and list.txt the photo names. GenerateSynthSet drives the flow:
 * CheckSynthSetOptions must pass first, and SynthSceneForGroup and the per-group path seeds fix
 * every scene and camera from options.seed. WriteSynthJpeg, WriteSynthCameraFile and the list
 * writer all go through WriteReplacing, so each output appears under its name only once complete.
 * ReadSynthCameraFile parses the 21-field camera lines back into SynthCamera values, and relies on
 * the prefix check keeping names free of whitespace.
 */
#include "tools/synth/SynthSet.h"

#include <jpeglib.h>
#include <setjmp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "tools/synth/SynthRandom.h"
#include "tools/synth/SynthRender.h"
#include "tools/synth/SynthScene.h"

namespace {

// libjpeg's error manager must be the first member so the err pointer that libjpeg hands back can
// be cast to the whole struct to reach the jump buffer.
struct JpegErrorJump {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// Replaces libjpeg's default error exit, which ends the process; control returns instead to the
// setjmp in EncodeJpeg with value 1.
void JpegErrorExit(j_common_ptr info) { longjmp(reinterpret_cast<JpegErrorJump*>(info->err)->jump, 1); }

// Kept free of C++ objects with destructors, since an error jumps out of it.
int EncodeJpeg(FILE* file, const unsigned char* rgb, int width, int height, int quality, const unsigned char* app1,
               unsigned app1_size) {
  // cinfo and error live in this frame above the setjmp, so they are still valid when an error
  // jumps back here.
  jpeg_compress_struct cinfo;
  JpegErrorJump error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegErrorExit;
  // Nonzero only after a longjmp: the partly built compressor is destroyed, and 0 tells
  // WriteReplacing to discard the temporary file.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    return 0;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // TRUE makes libjpeg clamp the quantization tables to baseline-compatible 8-bit values.
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Cameras write EXIF first and no JFIF header.
  cinfo.write_JFIF_header = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_start_compress has just written SOI, so EXIF becomes the first segment; libjpeg only
  // accepts markers between start_compress and the first scanline.
  if (app1 && app1_size > 0) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1, app1_size);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Rows are packed RGB with no padding, so row n starts at n * width * 3: row 2 of a
    // 160-pixel-wide image starts at byte 960.
    JSAMPROW row = const_cast<unsigned char*>(rgb) + static_cast<size_t>(cinfo.next_scanline) * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 1;
}

// Written beside the target and renamed over it, so a failed run never
// leaves half a file under the real name.
template <class Writer>
int WriteReplacing(const std::string& path, Writer write) {
  const std::string temp = path + ".tmp";
  FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) {
    GlobalTasks::GlobalPrintFormated("ERROR: cannot write %s\r\n", temp.c_str());
    return 0;
  }
  // write returns nonzero on success; the fclose result is folded in so that an error while
  // flushing buffered data also fails the write.
  int ok = write(file);
  ok = (std::fclose(file) == 0) && ok;
  if (ok) GlobalUtil::KeepReplacedMode(path.c_str(), temp.c_str());
  // On POSIX, rename replaces an existing target in one step, so a reader sees either the old file
  // or the new one.
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = 0;
  if (!ok) {
    // On any failure the temporary file is deleted and an existing target is left as it was.
    std::remove(temp.c_str());
    GlobalTasks::GlobalPrintFormated("ERROR: cannot write %s\r\n", path.c_str());
  }
  return ok;
}

// Every header line starts with '#', which ReadSynthCameraFile skips, so the header text can
// change without affecting reading.
const char kCameraFileHeader[] =
    "# Korvantis synthetic cameras: the true cameras of the photos beside this file.\n"
    "# World frame: x east, y north, z up, metres.\n"
    "# X_cam = R * (X - C): R is world-to-camera, C the camera centre; the camera\n"
    "# looks along +z, x right, y down. Ideal point (x, y) = (X_cam.x, X_cam.y) / X_cam.z.\n"
    "# Distortion on the measurement: (x, y) = (xd, yd) * (1 + k1 * (xd^2 + yd^2)).\n"
    "# Pixel: u = f * xd + cx, v = f * yd + cy; pixel (i, j) has its centre at\n"
    "# (i + 0.5, j + 0.5), so cx = width / 2, cy = height / 2.\n"
    "# group: the scene the photo shows; gain: its exposure factor.\n";

// Seven intrinsic fields, nine rotation entries, three centre coordinates, group and gain; it is
// the count named in the read error message.
const int kCameraFields = 21;

}  // namespace

SynthSceneOptions SynthSceneForGroup(const SynthSetOptions& options, int group) {
  SynthSceneOptions scene;
  // Unsigned arithmetic wraps, so any seed is accepted; seed 1 gives scene seeds 31 for group 0
  // and 32 for group 1.
  scene.seed = options.seed * 31u + static_cast<unsigned>(group);
  // The second place lies a kilometre east: nothing of it is seen from the first.
  scene.offset = SynthVec3(1000.0 * group, 0, 0);
  return scene;
}

int CheckSynthSetOptions(const SynthSetOptions& o) {
  // Logs the reason and yields 0, so each check below reports and returns in one statement.
  auto fail = [](const char* what) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s\r\n", what);
    return 0;
  };
  if (o.folder.empty()) return fail("no output folder given");
  // Names are written and read back as whitespace-separated tokens, so the prefix may not hold
  // whitespace, quotes or path separators.
  if (o.prefix.find_first_of("/ \t\r\n\"\\") != std::string::npos) return fail("the prefix must be a plain file name part");
  if (o.width < 16 || o.height < 16 || o.width > 16384 || o.height > 16384)
    return fail("the image size must be 16 to 16384 pixels a side");
  // Photo numbers run across all groups as four digits, so the total is capped at 9999; count 24,
  // stray 6 and 2 groups give 60.
  if (o.path.count < 1 || o.path.count > 9999 || o.path.stray < 0 || o.path.stray > 9999 ||
      (o.path.count + o.path.stray) * o.groups > 9999)
    return fail("the photo count must be 1 to 9999 in all");
  if (o.path.path != "ring" && o.path.path != "arc" && o.path.path != "walk")
    return fail("the path must be ring, arc or walk");
  // Written as negated ranges so that NaN, which fails every comparison, is rejected as well.
  if (!(o.path.radius >= SynthScene::kClutterRadius + 0.3 && o.path.radius <= SynthScene::kRoomHalf - 0.3))
    return fail("the radius must keep cameras between the boxes and the walls (2.7 to 5.7)");
  if (!(o.path.height >= 0.2 && o.path.height <= SynthScene::kRoomHeight - 0.3))
    return fail("the camera height must be 0.2 to 2.7");
  if (!(o.path.arc_degrees > 0 && o.path.arc_degrees <= 360)) return fail("the arc must be 0 to 360 degrees");
  if (o.groups < 1 || o.groups > 2) return fail("groups must be 1 or 2");
  if (!(o.exposure >= 0 && o.exposure <= 0.5)) return fail("exposure must be 0 to 0.5");
  if (o.quality < 1 || o.quality > 100) return fail("quality must be 1 to 100");
  if (!(o.focal >= 0 && o.focal <= 100000)) return fail("the focal length must be 0 to 100000 pixels");
  // Same default focal length as GenerateSynthSet uses; the two must agree, or this check tests
  // another lens than the one rendered.
  const double f = o.focal > 0 ? o.focal : 0.9 * std::max(o.width, o.height);
  // Squared corner distance from the centre in focal units: for 1024x768 with f 921.6, (262144 +
  // 147456) / 849346.56 is about 0.482. The slope of r (1 + k1 r²) is 1 + 3 k1 r², and the test
  // below keeps it at least 0.2, so here k1 must be at least about -0.55.
  const double corner2 = (0.25 * o.width * o.width + 0.25 * o.height * o.height) / (f * f);
  // The measured-to-ideal mapping must stay one-to-one out to the corners.
  if (!std::isfinite(o.k1) || std::fabs(o.k1) > 1.0 || 1.0 + 3.0 * o.k1 * corner2 < 0.2)
    return fail("k1 is too strong for this image size and focal length");
  // The geo origin is checked only when GPS output is on; scale is metres per scene unit.
  if (o.gps && !(std::fabs(o.origin.latitude) <= 85 && std::fabs(o.origin.longitude) <= 180 &&
                 std::fabs(o.origin.altitude) < 100000 && o.origin.scale > 0 && o.origin.scale < 1000))
    return fail("the geo origin must be latitude -85 to 85, longitude -180 to 180, scale above 0");
  return 1;
}

int WriteSynthJpeg(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height,
                   int quality, const std::vector<unsigned char>& app1) {
  // A JPEG marker length is 16 bits and counts its own two bytes, so an APP1 payload holds at most
  // 65533 bytes. rgb must hold width * height * 3 bytes, 57600 for 160x120.
  if (width < 1 || height < 1 || rgb.size() < static_cast<size_t>(width) * height * 3 || app1.size() > 65533) return 0;
  return WriteReplacing(path, [&](FILE* file) {
    // An empty payload passes a null pointer, which EncodeJpeg takes as no APP1 segment.
    return EncodeJpeg(file, rgb.data(), width, height, quality, app1.empty() ? nullptr : app1.data(),
                      static_cast<unsigned>(app1.size()));
  });
}

int WriteSynthCameraFile(const std::string& path, const std::vector<SynthCamera>& cameras, const SynthSetOptions& options) {
  return WriteReplacing(path, [&](FILE* file) {
    std::fputs(kCameraFileHeader, file);
    // The GPS line is written as a comment, so each data line still has exactly 21 fields.
    if (options.gps)
      std::fprintf(file, "# GPS: scene point (x, y, z) lies x * %.17g m east, y north, z up of %.17g %.17g %.17g (lat lon alt)\n",
                   options.origin.scale, options.origin.latitude, options.origin.longitude, options.origin.altitude);
    std::fprintf(file, "# name width height f cx cy k1 R00 R01 R02 R10 R11 R12 R20 R21 R22 Cx Cy Cz group gain\n");
    for (const SynthCamera& c : cameras) {
      // %.17g prints enough digits for every double to read back to the same value.
      std::fprintf(file, "%s %d %d %.17g %.17g %.17g %.17g", c.name.c_str(), c.width, c.height, c.f, c.cx, c.cy, c.k1);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) std::fprintf(file, " %.17g", c.R.m[i][j]);
      std::fprintf(file, " %.17g %.17g %.17g %d %.17g\n", c.C.x, c.C.y, c.C.z, c.group, c.gain);
    }
    // Stream errors are sticky, so one check after the loop covers every line written.
    return std::ferror(file) == 0;
  });
}

int ReadSynthCameraFile(const std::string& path, std::vector<SynthCamera>* cameras) {
  std::ifstream in(path);
  if (!in) {
    GlobalTasks::GlobalPrintFormated("ERROR: cannot open %s\r\n", path.c_str());
    return 0;
  }
  std::vector<SynthCamera> read;
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    // Only lines that start with '#' are comments; a '#' later in a line is parsed as data.
    if (line.empty() || line[0] == '#') continue;
    SynthCamera c;
    std::istringstream fields(line);
    fields >> c.name >> c.width >> c.height >> c.f >> c.cx >> c.cy >> c.k1;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) fields >> c.R.m[i][j];
    fields >> c.C.x >> c.C.y >> c.C.z >> c.group >> c.gain;
    std::string extra;
    // Rejects a line that ran short or failed to parse, one with a 22nd token, a size under one
    // pixel, a focal length that is not positive (NaN included), and any line past 100000 cameras.
    if (!fields || (fields >> extra) || c.width < 1 || c.height < 1 || !(c.f > 0) || read.size() >= 100000) {
      GlobalTasks::GlobalPrintFormated("ERROR: %s line %d is not a camera line of %d fields\r\n", path.c_str(),
                                       line_number, kCameraFields);
      return 0;
    }
    read.push_back(c);
  }
  // The output is replaced only after the whole file has parsed, so on failure *cameras keeps its
  // old contents.
  cameras->swap(read);
  return 1;
}

int GenerateSynthSet(const SynthSetOptions& options, std::vector<SynthCamera>* cameras_out) {
  if (!CheckSynthSetOptions(options)) return 0;
  std::error_code error;
  // The error-code overloads never throw; success is judged by the is_directory test, which also
  // accepts a folder that already existed.
  std::filesystem::create_directories(options.folder, error);
  if (!std::filesystem::is_directory(options.folder, error)) {
    GlobalTasks::GlobalPrintFormated("ERROR: cannot make the folder %s\r\n", options.folder.c_str());
    return 0;
  }
  // The folder is non-empty once the check has passed, so back() is valid.
  const std::string folder = options.folder + (options.folder.back() == '/' ? "" : "/");
  const double focal = options.focal > 0 ? options.focal : 0.9 * std::max(options.width, options.height);
  // One gain generator serves all groups and draws only when exposure is above 0, in photo order,
  // so each gain depends on the photo's position in the set.
  SynthRandom gains(options.seed * 977u + 5u);

  std::vector<SynthCamera> cameras;
  std::vector<unsigned char> rgb;
  for (int group = 0; group < options.groups; ++group) {
    const SynthSceneOptions scene_options = SynthSceneForGroup(options, group);
    auto scene = std::make_unique<SynthScene>();
    scene->Build(scene_options);
    SynthPathOptions path = options.path;
    // Per-group path seed: seed 1 gives 1 for group 0 and 102 for group 1.
    path.seed = options.seed + 101u * static_cast<unsigned>(group);
    std::vector<SynthCamera> group_cameras = MakeCameraPath(path, scene_options.offset, scene.get());
    for (SynthCamera& camera : group_cameras) {
      char name[64];
      // Numbers count across groups, so with 24 photos per group, group 1 starts at 0024.jpg.
      std::snprintf(name, sizeof(name), "%04d.jpg", static_cast<int>(cameras.size()));
      camera.name = options.prefix + name;
      camera.width = options.width;
      camera.height = options.height;
      camera.f = focal;
      camera.cx = 0.5 * options.width;
      camera.cy = 0.5 * options.height;
      camera.k1 = options.k1;
      camera.group = group;
      // Exposure 0.1 draws gains uniformly in 0.9 to 1.1; with 0, every gain is exactly 1 and
      // nothing is drawn.
      camera.gain = options.exposure > 0 ? gains.Uniform(1.0 - options.exposure, 1.0 + options.exposure) : 1.0;
      // rgb is reused for each view. A render or write failure returns at once, leaving photos
      // already written on disk but no new cameras.txt or list.txt.
      if (!RenderSynthView(*scene, camera, options.threads, &rgb)) return 0;
      SynthExifInfo exif;
      exif.width = camera.width;
      exif.height = camera.height;
      exif.focal_pixels = camera.f;
      if (options.gps) {
        exif.has_gps = 1;
        // The EXIF position is the true camera centre mapped through the geo origin.
        SceneToGeodetic(options.origin, camera.C, &exif.latitude, &exif.longitude, &exif.altitude);
      }
      if (!WriteSynthJpeg(folder + camera.name, rgb, camera.width, camera.height, options.quality,
                          BuildExifSegment(exif)))
        return 0;
      cameras.push_back(camera);
    }
  }
  if (!WriteSynthCameraFile(folder + "cameras.txt", cameras, options)) return 0;
  const int listed = WriteReplacing(folder + "list.txt", [&](FILE* file) {
    for (const SynthCamera& c : cameras) std::fprintf(file, "%s\n", c.name.c_str());
    return std::ferror(file) == 0;
  });
  if (!listed) return 0;
  GlobalTasks::GlobalPrintFormated("%d synthetic photos written to %s\r\n", static_cast<int>(cameras.size()),
                                   folder.c_str());
  // Without an output vector the cameras stay local and only their count is returned.
  if (cameras_out) cameras_out->swap(cameras);
  return static_cast<int>(cameras_out ? cameras_out->size() : cameras.size());
}
