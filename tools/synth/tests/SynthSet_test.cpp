/*
 * Tests the photo-set generator, the camera file, the camera paths and the synth command line by
 * running each and reading back what it wrote to disk. Most tests start from SmallSet in a scratch
 * TempFolder, change a few options, call GenerateSynthSet, then compare cameras.txt, list.txt and
 * each JPEG's EXIF with the cameras it returned. Refused options must write nothing, so the output
 * folder must not exist afterwards. The command-line test runs the program as a separate process
 * and checks only its files and exit status.
 */
#include "tools/synth/SynthSet.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/tests/ProcessRun.h"
#include "tools/synth/SynthScene.h"
#include "tools/synth/tests/ExifProbe.h"

namespace {

namespace fs = std::filesystem;

// Scratch folder made with mkdtemp under TMPDIR, or /tmp when TMPDIR is unset or empty; path()
// stays empty if mkdtemp fails, and tests that need the folder assert on that.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/synth_set_XXXXXX";
    if (mkdtemp(&pattern[0])) path_ = pattern;
  }
  // Removes the folder and all its contents; the error_code overload keeps a failed removal from
  // throwing out of the destructor.
  ~TempFolder() {
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whole file as raw bytes, so JPEG data compares exactly; a file that cannot be opened reads as an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Options small enough to render quickly: 200x150 pixels, four path views, two threads; each test
// changes only the fields it checks.
SynthSetOptions SmallSet(const std::string& folder) {
  SynthSetOptions options;
  options.folder = folder;
  options.width = 200;
  options.height = 150;
  options.path.count = 4;
  options.threads = 2;
  return options;
}

TEST(SynthSet, WritesPhotosTrueCamerasAndList) {
  TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  SynthSetOptions options = SmallSet(temp.path() + "/set");
  options.groups = 2;
  options.path.stray = 1;
  options.exposure = 0.1;
  options.gps = 1;
  options.origin.scale = 3.0;
  std::vector<SynthCamera> cameras;
  // Two groups with four path views and one stray view each give (4 + 1) * 2 = 10 photos, so
  // indices 0-4 are group 0 and 5-9 are group 1.
  ASSERT_EQ(GenerateSynthSet(options, &cameras), 10);
  ASSERT_EQ(cameras.size(), 10u);

  std::vector<SynthCamera> read;
  ASSERT_EQ(ReadSynthCameraFile(options.folder + "/cameras.txt", &read), 1);
  ASSERT_EQ(read.size(), cameras.size());
  std::string list;
  bool gains_vary = false;
  for (size_t i = 0; i < cameras.size(); ++i) {
    SCOPED_TRACE(cameras[i].name);
    EXPECT_EQ(read[i].name, cameras[i].name);
    // Focal length 0.9 * 200 = 180 pixels, with the principal point at the image centre (100, 75).
    EXPECT_EQ(read[i].f, 0.9 * 200);
    EXPECT_EQ(read[i].cx, 100);
    EXPECT_EQ(read[i].cy, 75);
    EXPECT_EQ(read[i].group, i < 5 ? 0 : 1);
    EXPECT_EQ(read[i].gain, cameras[i].gain);
    // Exposure 0.1 keeps each gain within 1 ± 0.1, and gains_vary requires at least one gain other
    // than 1.
    EXPECT_GE(read[i].gain, 0.9);
    EXPECT_LE(read[i].gain, 1.1);
    gains_vary = gains_vary || read[i].gain != 1.0;
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(read[i].C[r], cameras[i].C[r]);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(read[i].R.m[r][c], cameras[i].R.m[r][c]);
    }
    // The second place is far enough that no view of one sees the other.
    EXPECT_NEAR(read[i].C.x, i < 5 ? 0.0 : 1000.0, SynthScene::kRoomHalf);
    list += cameras[i].name + "\n";

    const std::string photo = ReadFile(options.folder + "/" + cameras[i].name);
    ASSERT_GT(photo.size(), 4u);
    // EXIF right after the start of image, as cameras write it.
    EXPECT_EQ(photo.substr(0, 4), std::string("\xFF\xD8\xFF\xE1"));
    const ExifProbe probe = ProbeExifPayload(FirstApp1(options.folder + "/" + cameras[i].name));
    EXPECT_EQ(probe.exif_width, 200);
    EXPECT_EQ(probe.exif_height, 150);
    EXPECT_NEAR(probe.FocalPixels(), read[i].f, 1e-6 * read[i].f);
    ASSERT_TRUE(probe.gps);
  }
  EXPECT_TRUE(gains_vary);
  EXPECT_EQ(ReadFile(options.folder + "/list.txt"), list);
  for (const auto& entry : fs::directory_iterator(options.folder)) EXPECT_NE(entry.path().extension(), ".tmp");

  // GPS positions keep the camera layout: earth-centred distances are the
  // scene's distances times the scale.
  std::vector<SynthVec3> ecef;
  for (const SynthCamera& c : cameras) {
    const ExifProbe probe = ProbeExifPayload(FirstApp1(options.folder + "/" + c.name));
    ecef.push_back(GeodeticToEcef(probe.Latitude(), probe.Longitude(), probe.Altitude()));
  }
  // Every pair is checked, so the scaled layout holds everywhere: two cameras 2 units apart in the
  // scene must be 6 ± 0.005 apart in ECEF at scale 3.
  for (size_t i = 0; i < cameras.size(); ++i)
    for (size_t j = i + 1; j < cameras.size(); ++j)
      EXPECT_NEAR(Norm(ecef[i] - ecef[j]), 3.0 * Norm(cameras[i].C - cameras[j].C), 0.005) << i << " " << j;
}

// a and b differ only in thread count, so their files must be byte-identical; c differs only in
// seed, so its first photo must differ.
TEST(SynthSet, SameSeedGivesSameFiles) {
  TempFolder temp;
  SynthSetOptions a = SmallSet(temp.path() + "/a"), b = SmallSet(temp.path() + "/b"), c = SmallSet(temp.path() + "/c");
  a.path.count = b.path.count = c.path.count = 2;
  a.threads = 1;
  b.threads = 3;
  c.seed = 2;
  ASSERT_EQ(GenerateSynthSet(a, nullptr), 2);
  ASSERT_EQ(GenerateSynthSet(b, nullptr), 2);
  ASSERT_EQ(GenerateSynthSet(c, nullptr), 2);
  for (const char* name : {"synth_0000.jpg", "synth_0001.jpg", "cameras.txt", "list.txt"}) {
    EXPECT_EQ(ReadFile(a.folder + "/" + name), ReadFile(b.folder + "/" + name)) << name;
  }
  EXPECT_NE(ReadFile(a.folder + "/synth_0000.jpg"), ReadFile(c.folder + "/synth_0000.jpg"));
}

TEST(SynthSet, RefusesBadOptionsAndWritesNothing) {
  TempFolder temp;
  struct Case {
    const char* what;
    void (*spoil)(SynthSetOptions*);
  };
  // Each case spoils one field of otherwise valid options; the final check that unspoiled options
  // pass shows each refusal comes from its own change.
  const Case cases[] = {
      {"no folder", [](SynthSetOptions* o) { o->folder.clear(); }},
      {"prefix with a slash", [](SynthSetOptions* o) { o->prefix = "../x"; }},
      {"tiny image", [](SynthSetOptions* o) { o->width = 8; }},
      {"no photos", [](SynthSetOptions* o) { o->path.count = 0; }},
      {"unknown path", [](SynthSetOptions* o) { o->path.path = "spiral"; }},
      {"camera among the boxes", [](SynthSetOptions* o) { o->path.radius = 1.0; }},
      {"camera in the wall", [](SynthSetOptions* o) { o->path.radius = 6.5; }},
      {"three groups", [](SynthSetOptions* o) { o->groups = 3; }},
      {"exposure", [](SynthSetOptions* o) { o->exposure = 0.8; }},
      {"quality", [](SynthSetOptions* o) { o->quality = 101; }},
      {"folding distortion", [](SynthSetOptions* o) { o->k1 = -0.9; }},
      {"nan distortion", [](SynthSetOptions* o) { o->k1 = std::nan(""); }},
      {"pole origin", [](SynthSetOptions* o) { o->gps = 1; o->origin.latitude = 89.5; }},
      {"zero scale", [](SynthSetOptions* o) { o->gps = 1; o->origin.scale = 0; }},
  };
  for (const Case& c : cases) {
    SynthSetOptions options = SmallSet(temp.path() + "/out");
    c.spoil(&options);
    EXPECT_EQ(CheckSynthSetOptions(options), 0) << c.what;
    EXPECT_EQ(GenerateSynthSet(options, nullptr), 0) << c.what;
    // The generator must refuse before it creates the output folder.
    EXPECT_FALSE(fs::exists(temp.path() + "/out")) << c.what;
  }
  EXPECT_EQ(CheckSynthSetOptions(SmallSet(temp.path() + "/out")), 1);
}

TEST(SynthPath, CamerasStayClearOfTheBoxesAndFaceThem) {
  SynthScene scene;
  scene.Build(SynthSceneOptions());
  for (const char* kind : {"ring", "arc", "walk"}) {
    SynthPathOptions path;
    path.path = kind;
    path.count = 12;
    path.stray = 6;
    const std::vector<SynthCamera> cameras = MakeCameraPath(path, scene.offset(), &scene);
    // Twelve path views plus six stray ones make 18.
    ASSERT_EQ(cameras.size(), 18u) << kind;
    for (size_t i = 0; i < cameras.size(); ++i) {
      const SynthCamera& c = cameras[i];
      EXPECT_FALSE(scene.InsideClutter(c.C, 0.2)) << kind << " " << i;
      EXPECT_LT(std::fabs(c.C.x), SynthScene::kRoomHalf - 0.2) << kind << " " << i;
      EXPECT_LT(std::fabs(c.C.y), SynthScene::kRoomHalf - 0.2) << kind << " " << i;
      // Orthonormal and right-handed, so x right, y down, z ahead.
      const SynthVec3 x = c.R.Row(0), y = c.R.Row(1), z = c.R.Row(2);
      // A right-handed orthonormal rotation gives a triple product of 1.
      EXPECT_NEAR(Dot(Cross(x, y), z), 1.0, 1e-12);
      EXPECT_NEAR(Dot(x, y), 0.0, 1e-12);
      EXPECT_GT(y.z, -1.0);
      EXPECT_LT(y.z, 0.0) << "image y must point down";
      // Ring and arc views look at the clutter in the middle of the room.
      if (std::string(kind) != "walk" && i < 12) {
        const SynthVec3 to_centre = Normalized(SynthVec3(0, 0, 0.6) - c.C);
        // 0.98 allows about 11.5 degrees between the view axis and the room centre; stray views,
        // from index 12 on, are not held to it.
        EXPECT_GT(Dot(z, to_centre), 0.98) << kind << " " << i;
      }
    }
  }
}

TEST(SynthCameraFile, DamagedFileKeepsWhatWasRead) {
  TempFolder temp;
  std::vector<SynthCamera> cameras(1);
  cameras[0].name = "a.jpg";
  cameras[0].width = 10;
  cameras[0].height = 10;
  cameras[0].f = 9;
  const std::string path = temp.path() + "/cameras.txt";
  ASSERT_EQ(WriteSynthCameraFile(path, cameras, SynthSetOptions()), 1);
  std::vector<SynthCamera> read;
  ASSERT_EQ(ReadSynthCameraFile(path, &read), 1);
  ASSERT_EQ(read.size(), 1u);

  const std::string good = ReadFile(path);
  const std::string last = good.substr(good.rfind("a.jpg"));
  // Three damages: the last 8 bytes cut off, an extra line whose third field is not a number, and
  // the last line repeated with an extra field (its newline dropped, then " 7" added).
  const std::string damaged[] = {good.substr(0, good.size() - 8), good + "b.jpg 10 10 x\n",
                                 good + last.substr(0, last.size() - 1) + " 7\n"};
  for (const std::string& text : damaged) {
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(ReadSynthCameraFile(path, &read), 0);
    // A failed read must leave the vector as the previous good read filled it, with one camera.
    EXPECT_EQ(read.size(), 1u);
  }
  EXPECT_EQ(ReadSynthCameraFile(temp.path() + "/missing.txt", &read), 0);
}

// The command line that scripts use.
int RunSynth(const std::vector<std::string>& args) { return korv_test::RunProcess("", "synth", args).status; }

// The expected exit status is 0 on success, 2 for a command line that cannot be parsed (bad
// number, bad size, unknown flag, missing --out or a missing value), and 1 for a parsed but
// refused option such as an 8x8 image.
TEST(SynthProgram, CommandLine) {
  TempFolder temp;
  const std::string out = temp.path() + "/photos";
  ASSERT_EQ(RunSynth({"--out", out, "--count", "2", "--size", "64x48", "--focal", "70", "--gps", "47.5,8.25,400",
                      "--path", "arc", "--prefix", "p"}),
            0);
  std::vector<SynthCamera> read;
  ASSERT_EQ(ReadSynthCameraFile(out + "/cameras.txt", &read), 1);
  ASSERT_EQ(read.size(), 2u);
  // The prefix replaces the default name stem, and the index keeps four digits.
  EXPECT_EQ(read[1].name, "p0001.jpg");
  EXPECT_EQ(read[1].width, 64);
  EXPECT_EQ(read[1].f, 70);
  const ExifProbe probe = ProbeExifPayload(FirstApp1(out + "/p0001.jpg"));
  EXPECT_TRUE(probe.gps);
  EXPECT_NEAR(probe.Latitude(), 47.5, 1e-3);

  EXPECT_EQ(RunSynth({"--out", out, "--count", "two"}), 2);
  EXPECT_EQ(RunSynth({"--out", out, "--size", "64x48x3"}), 2);
  EXPECT_EQ(RunSynth({"--out", out, "--frobnicate", "1"}), 2);
  EXPECT_EQ(RunSynth({"--count", "2"}), 2);
  EXPECT_EQ(RunSynth({"--out", out, "--count"}), 2);
  EXPECT_EQ(RunSynth({"--out", out, "--size", "8x8"}), 1);
}

}  // namespace
