// The program's own JPEG, EXIF and photo-metadata code reads synthetic
// photos as the generator meant them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/BitmapRGBI.h"
#include "foundation/PhotoINFO.h"
#include "tools/synth/SynthRender.h"
#include "tools/synth/SynthSet.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place and creates the folder; an empty string means it failed.
std::string MakeTempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/synth_readback_XXXXXX";
  return mkdtemp(&pattern[0]) ? pattern : std::string();
}

TEST(SynthReadBack, ProgramReadsFocalLengthAndGps) {
  struct Case {
    int width, height;
    double focal, latitude, longitude;
  };
  // The second case leaves focal at 0, so the default 0.9 * 160 = 144 pixels is written and must
  // read back.
  const Case cases[] = {{160, 120, 150.5, 47.3769, 8.5417}, {120, 160, 0, -33.8688, -70.6483}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const std::string folder = MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    SynthSetOptions options;
    options.folder = folder;
    options.width = c.width;
    options.height = c.height;
    options.focal = c.focal;
    options.path.count = 3;
    options.gps = 1;
    options.origin.latitude = c.latitude;
    options.origin.longitude = c.longitude;
    options.origin.altitude = 35;
    options.origin.scale = 10;
    options.threads = 2;
    std::vector<SynthCamera> cameras;
    ASSERT_EQ(GenerateSynthSet(options, &cameras), 3);
    SynthScene scene;
    // Rebuilt from the group-0 options so RenderSynthView below reproduces each photo's pixels for
    // comparison.
    scene.Build(SynthSceneForGroup(options, 0));
    for (const SynthCamera& camera : cameras) {
      const std::string path = folder + "/" + camera.name;
      BitmapRGBI header;
      double exif[4] = {0, 0, 0, 0};
      // This call fills exif with focal length in pixels, latitude, longitude and altitude, in the
      // order the checks below read them.
      ASSERT_EQ(header.OpenJPEG(path.c_str(), 0, exif), 1);
      EXPECT_EQ(header.width, c.width);
      EXPECT_EQ(header.height, c.height);
      EXPECT_NEAR(exif[0], camera.f, 1e-4);
      double latitude, longitude, altitude;
      SceneToGeodetic(options.origin, camera.C, &latitude, &longitude, &altitude);
      EXPECT_NEAR(exif[1], latitude, 1e-9);
      EXPECT_NEAR(exif[2], longitude, 1e-9);
      EXPECT_NEAR(exif[3], altitude, 1e-3);

      // The default focal length and the given one count as plausible EXIF values.
      PhotoINFO info{};
      info.SetPhotoSize(header.width, header.height);
      info.focal_state = PhotoINFO::FOCAL_TRUSTED;
      info.focal_length = static_cast<float>(exif[0]);
      info.UpdateFocalLengthEXIF();
      EXPECT_EQ(info.focal_state, PhotoINFO::FOCAL_TRUSTED);

      // The decoded pixels are the rendered ones up to JPEG loss.
      BitmapRGBI image;
      ASSERT_EQ(image.OpenJPEG(path.c_str(), 24), 1);
      ASSERT_EQ(image.bits, 24);
      std::vector<unsigned char> rgb;
      ASSERT_EQ(RenderSynthView(scene, camera, 2, &rgb), 1);
      double error = 0;
      // The mean absolute difference per channel byte must stay under 6 of 255.
      for (size_t i = 0; i < rgb.size(); ++i) error += std::abs(rgb[i] - image.pixels[i]);
      EXPECT_LT(error / rgb.size(), 6.0);
    }
    std::error_code ignored;
    // Removal errors are ignored, so a leftover folder does not fail the test.
    fs::remove_all(folder, ignored);
  }
}

}  // namespace
