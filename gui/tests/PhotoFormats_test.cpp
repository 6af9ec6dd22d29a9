// The program on photos that are not plain JPEG files: BMP and GIF photos
// (read through DevIL) in the brinvex and sfm modes, and a photo folder
// holding files that cannot be read or that decode with warnings. The BMP
// and GIF photos are synthetic JPEG photos written again by the test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/BitmapRGBI.h"
#include "foundation/tests/ProcessRun.h"
#include "foundation/tests/support/KeptFolder.h"
#include "modelio/tests/SfmAccuracy.h"

namespace fs = std::filesystem;

namespace {

using korv_test::ProcessRun;

// A program of the program folder run in `cwd`, standard error apart.
ProcessRun RunProgram(const std::string& cwd, const std::string& name, const std::vector<std::string>& args) {
  return korv_test::RunProcess(cwd, name, args, true);
}

void PutLE(std::string& s, unsigned value, int bytes) {
  for (int i = 0; i < bytes; ++i) s += char((value >> (8 * i)) & 0xFF);
}

// A 24-bit BMP, bottom row first. header_size 40 is the classic info header;
// 124 the V5 header that most current tools write.
std::string Bmp(const BitmapRGBI& rgb, unsigned header_size) {
  const unsigned stride = (unsigned(rgb.width) * 3 + 3) & ~3u;
  const unsigned offset = 14 + header_size;
  std::string s = "BM";
  PutLE(s, offset + stride * rgb.height, 4);
  PutLE(s, 0, 4);
  PutLE(s, offset, 4);
  PutLE(s, header_size, 4);
  PutLE(s, rgb.width, 4);
  PutLE(s, rgb.height, 4);
  PutLE(s, 1, 2);
  PutLE(s, 24, 2);
  PutLE(s, 0, 4);  // BI_RGB
  PutLE(s, stride * rgb.height, 4);
  PutLE(s, 2835, 4);
  PutLE(s, 2835, 4);
  PutLE(s, 0, 4);
  PutLE(s, 0, 4);
  if (header_size > 40) {
    PutLE(s, 0x00FF0000, 4);
    PutLE(s, 0x0000FF00, 4);
    PutLE(s, 0x000000FF, 4);
    PutLE(s, 0, 4);
    PutLE(s, 0x73524742, 4);  // 'sRGB'
    s.append(header_size - 60, '\0');
  }
  for (int y = rgb.height - 1; y >= 0; --y) {
    const unsigned char* row = rgb.pixels + size_t(y) * rgb.width * 3;
    for (int x = 0; x < rgb.width; ++x) {
      s += char(row[3 * x + 2]);
      s += char(row[3 * x + 1]);
      s += char(row[3 * x]);
    }
    s.append(stride - unsigned(rgb.width) * 3, '\0');
  }
  return s;
}

// A GIF89a of the grey image under a 256-level grey palette, LZW-coded with
// growing code widths as GIF encoders write them.
std::string Gif(const BitmapRGBI& grey) {
  std::string s = "GIF89a";
  PutLE(s, grey.width, 2);
  PutLE(s, grey.height, 2);
  s += char(0xF7);  // global palette of 256 entries
  s += char(0);
  s += char(0);
  for (int i = 0; i < 256; ++i) s.append(3, char(i));
  s += ',';
  PutLE(s, 0, 4);
  PutLE(s, grey.width, 2);
  PutLE(s, grey.height, 2);
  s += char(0);
  s += char(8);
  std::string data;
  unsigned bits = 0;
  int held = 0, width = 9;
  auto put = [&](unsigned code) {
    bits |= code << held;
    for (held += width; held >= 8; held -= 8, bits >>= 8) data += char(bits & 0xFF);
  };
  std::map<std::pair<int, int>, int> table;
  int next = 258;
  put(256);
  const size_t n = size_t(grey.width) * grey.height;
  int prefix = grey.pixels[0];
  for (size_t i = 1; i < n; ++i) {
    const auto key = std::make_pair(prefix, int(grey.pixels[i]));
    const auto found = table.find(key);
    if (found != table.end()) {
      prefix = found->second;
      continue;
    }
    put(unsigned(prefix));
    if (next < 4096) {
      table[key] = next++;
      if (next - 1 == (1 << width) && width < 12) ++width;
    } else {
      put(256);
      table.clear();
      next = 258;
      width = 9;
    }
    prefix = grey.pixels[i];
  }
  put(unsigned(prefix));
  put(257);
  if (held > 0) data += char(bits & 0xFF);
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t block = std::min<size_t>(255, data.size() - i);
    s += char(block);
    s.append(data, i, block);
  }
  s += char(0);
  s += ';';
  return s;
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The camera names of every model in a model file.
std::vector<std::string> ModelCameras(const std::string& path) {
  std::vector<std::string> names;
  for (const sfm_accuracy::Model& model : sfm_accuracy::ReadNvmFile(path).models)
    for (const sfm_accuracy::Camera& camera : model.cameras) names.push_back(camera.name);
  return names;
}

std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines of the log that contain `text`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(log))
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

bool DevilInstalled() {
  void* handle = dlopen("libIL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

class PhotoFormats : public korv_test::KeptFolderTest {
 protected:
  PhotoFormats() : KeptFolderTest("korv_formats_") {}

  // `count` 320 x 240 photos of the synthetic room on an arc, in photos/.
  void Render(int count) {
    const ProcessRun run = RunProgram(root_, "synth",
                                      {"--out", Path("photos"), "--count", std::to_string(count), "--size", "320x240",
                                       "--path", "arc", "--arc", "90", "--threads", "2"});
    ASSERT_EQ(run.status, 0) << run.output << run.error;
  }

  // The photos again as BMP (even ones, V5 and classic headers in turn) and
  // GIF (odd ones) in formats/, with an image list of them; the JPEG files
  // are left out.
  std::vector<std::string> WriteBmpAndGif(int count) {
    fs::create_directories(Path("formats"));
    std::vector<std::string> names;
    std::string list;
    for (int k = 0; k < count; ++k) {
      char jpeg[64];
      snprintf(jpeg, sizeof(jpeg), "photos/synth_%04d.jpg", k);
      BitmapRGBI photo;
      const int bits = k % 2 ? 8 : 24;
      EXPECT_EQ(photo.OpenJPEG(Path(jpeg).c_str(), bits), 1) << jpeg;
      if (photo.pixels == nullptr) return names;
      char name[32];
      snprintf(name, sizeof(name), k % 2 ? "g%d.gif" : "b%d.bmp", k);
      WriteFile(Path("formats/") + name, k % 2 ? Gif(photo) : Bmp(photo, k % 4 ? 40 : 124));
      names.push_back(name);
      list += std::string(name) + "\n";
    }
    WriteFile(Path("formats/list.txt"), list);
    return names;
  }

};

TEST_F(PhotoFormats, BrinvexDetectsFeaturesOfBmpAndGifPhotos) {
  if (!DevilInstalled()) GTEST_SKIP() << "DevIL (libIL.so.1) is not installed";
  ASSERT_NO_FATAL_FAILURE(Render(4));
  const std::vector<std::string> names = WriteBmpAndGif(4);
  ASSERT_EQ(names.size(), 4u);
  const ProcessRun run = RunProgram(root_, "korvantis", {"brinvex", Path("formats/list.txt")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(LinesWith(run.output, "failed").empty()) << run.output;
  EXPECT_TRUE(LinesWith(run.output, "ERROR").empty()) << run.output;
  EXPECT_EQ(LinesWith(run.output, "image_size:\t320x240").size(), 4u) << run.output;
  for (const std::string& name : names) {
    const std::string sift = Path("formats/" + name.substr(0, name.size() - 4) + ".sift");
    EXPECT_GT(fs::exists(sift) ? fs::file_size(sift) : 0, 1000u) << name << "\n" << run.output;
  }
}

TEST_F(PhotoFormats, SfmReconstructsAListOfBmpAndGifPhotos) {
  if (!DevilInstalled()) GTEST_SKIP() << "DevIL (libIL.so.1) is not installed";
  ASSERT_NO_FATAL_FAILURE(Render(8));
  const std::vector<std::string> names = WriteBmpAndGif(8);
  ASSERT_EQ(names.size(), 8u);
  const ProcessRun run = RunProgram(root_, "korvantis", {"sfm", Path("formats/list.txt"), Path("model.nvm")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(LinesWith(run.output, "# images loaded:\t8").size(), 1u) << run.output;
  EXPECT_TRUE(LinesWith(run.output, "ERROR").empty()) << run.output;
  std::vector<std::string> cameras = ModelCameras(Path("model.nvm"));
  std::sort(cameras.begin(), cameras.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cameras, expected) << run.output;
}

TEST_F(PhotoFormats, UnreadablePhotosAreNamedAndTheOthersReconstructed) {
  ASSERT_NO_FATAL_FAILURE(Render(11));
  // The eleventh photo is cut at two thirds: it still decodes, with a warning.
  const std::string cut = Path("photos/synth_0010.jpg");
  const std::string whole = ReadFile(cut);
  WriteFile(cut, whole.substr(0, whole.size() * 2 / 3));
  WriteFile(Path("photos/notes.jpg"), "These are not the photos you are looking for.\n");
  WriteFile(Path("photos/empty.jpg"), "");

  // The image-list mode reads the cut photo while the one before it is
  // detected; its warning still comes with its own report.
  WriteFile(Path("photos/list.txt"), "synth_0009.jpg\nsynth_0010.jpg\nnotes.jpg\nempty.jpg\n");
  const ProcessRun listed = RunProgram(root_, "korvantis", {"brinvex", Path("photos/list.txt")});
  EXPECT_EQ(listed.status, 1) << listed.output;
  const std::vector<std::string> lines = Lines(listed.output);
  const auto warning = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.rfind("WARNING: ", 0) == 0; });
  ASSERT_TRUE(warning != lines.end() && warning + 1 != lines.end()) << listed.output;
  EXPECT_EQ(*warning, "WARNING: " + cut + ": Corrupt JPEG data: premature end of data segment");
  EXPECT_EQ(*(warning + 1), "synth_0010") << listed.output;
  EXPECT_EQ(LinesWith(listed.output, "# SIFT:").size(), 2u) << listed.output;
  for (const char* name : {"notes.jpg", "empty.jpg"}) {
    const std::vector<std::string> named = LinesWith(listed.output, name);
    ASSERT_EQ(named.size(), 2u) << listed.output;
    EXPECT_EQ(named[0].rfind("ERROR: Unable to read " + Path("photos/") + name + ": ", 0), 0u) << named[0];
    EXPECT_EQ(named[1], std::string(name) + ", failed");
  }
  EXPECT_EQ(listed.error.find("JPEG"), std::string::npos) << listed.error;

  const ProcessRun run = RunProgram(root_, "korvantis", {"sfm", Path("photos/"), Path("model.nvm")});
  EXPECT_EQ(run.status, 0) << run.output;
  const std::vector<std::string> notes = LinesWith(run.output, "notes.jpg");
  ASSERT_EQ(notes.size(), 1u) << run.output;
  EXPECT_EQ(notes[0], "ERROR: Unable to read " + Path("photos/notes.jpg") + ": Not a JPEG file: starts with 0x54 0x68");
  EXPECT_EQ(LinesWith(run.output, "empty.jpg"),
            std::vector<std::string>{"ERROR: Unable to read " + Path("photos/empty.jpg") + ": empty file"});
  const std::vector<std::string> warned = LinesWith(run.output, "WARNING: " + cut + ": ");
  ASSERT_FALSE(warned.empty()) << run.output;
  EXPECT_NE(warned[0].find("Corrupt JPEG data"), std::string::npos) << warned[0];
  EXPECT_EQ(run.error.find("JPEG"), std::string::npos) << run.error;

  // Whole lines: every message starts its own line, no list position is
  // left without its photo.
  const std::regex dangling("^[0-9]+: ([0-9]+: |Loading|ERROR)");
  for (const std::string& line : Lines(run.output)) {
    EXPECT_FALSE(std::regex_search(line, dangling)) << line;
    const size_t error = line.find("ERROR: "), warning = line.find("WARNING: ");
    EXPECT_TRUE(error == std::string::npos || error == 0) << line;
    EXPECT_TRUE(warning == std::string::npos || warning == 0) << line;
  }
  const std::vector<std::string> cameras = ModelCameras(Path("model.nvm"));
  for (int k = 0; k < 10; ++k) {
    char name[32];
    snprintf(name, sizeof(name), "synth_%04d.jpg", k);
    EXPECT_NE(std::find(cameras.begin(), cameras.end(), name), cameras.end()) << name << "\n" << run.output;
  }
}

}  // namespace
