/*
 * Checks how NViewMatcher writes and reads Bundler ".out" files. A model built with BuildModel is
 * saved with SaveBundlerOut and checked by a separate parser that recomputes the reprojection
 * error. It is then loaded into a fresh workspace with AddNVMatch or LoadNVMatch and compared
 * camera by camera and track by track. Hand-written files (skipped cameras, single-measurement
 * points, a newer header, truncation, absurd counts, overflowing numbers) pin down which cameras
 * and points survive a load. Further tests cover extra cameras becoming "*k" photos, NVM round
 * trips, a track file, and reading with or without a list.txt beside the model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "modelio/tests/ModelFileScene.h"

using korv_test::BuildModel;
using korv_test::Logged;
using korv_test::PhotoFolder;
using korv_test::PhotoWorkspace;
using korv_test::ReadFile;
using korv_test::WriteFile;

namespace {

// A Bundler reader written here from the format alone: x = -f X'/Z',
// y = -f Y'/Z' with X' = R X + t. Returns the largest reprojection error.
double IndependentBundlerError(const std::string& text, int& cameras, int& points) {
  // Any header other than exactly "# Bundle file v0.3" returns 1e9, so the caller's EXPECT_LT
  // fails rather than silently passing.
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  if (line != "# Bundle file v0.3") return 1e9;
  in >> cameras >> points;
  // Each camera is 15 numbers: focal, k1, k2 at c[0..2], a row-major rotation at c[3..11] and the
  // translation at c[12..14]. That is why row r of the product below starts at c[3 + 3 * r] and
  // adds c[12 + r].
  std::vector<std::vector<double>> cam(cameras, std::vector<double>(15));
  for (auto& c : cam)
    for (double& v : c) in >> v;
  double worst = 0;
  // Each point holds its position, an RGB colour and n measurements, and each measurement is a
  // camera index, a feature index and x, y.
  for (int p = 0; p < points; ++p) {
    double X[3];
    int rgb[3], n;
    in >> X[0] >> X[1] >> X[2] >> rgb[0] >> rgb[1] >> rgb[2] >> n;
    for (int k = 0; k < n; ++k) {
      int ci, fi;
      double x, y;
      in >> ci >> fi >> x >> y;
      const std::vector<double>& c = cam[ci];
      double Y[3];
      for (int r = 0; r < 3; ++r) Y[r] = c[3 + 3 * r] * X[0] + c[4 + 3 * r] * X[1] + c[5 + 3 * r] * X[2] + c[12 + r];
      // Example with kCamera (f = 1000, rotation diag(1, -1, -1), t = 0) and X = (0, 0, 5): Y =
      // (0, 0, -5), so the point projects to (0, 0).
      worst = std::max(worst, std::hypot(-c[0] * Y[0] / Y[2] - x, -c[0] * Y[1] / Y[2] - y));
    }
  }
  // A stream that failed anywhere (a short file or a non-number) also gives 1e9, so a truncated
  // file cannot look accurate.
  return in ? worst : 1e9;
}

TEST(BundlerFile, WrittenModelReadsBackIntoAnEmptyWorkspace) {
  PhotoFolder folder;
  NViewMatcher ws;
  for (int k = 0; k < 4; ++k) ws.AddNullImage(("c" + std::to_string(k)).c_str(), 1000);
  NViewMatcher::ModelNV* m = ws.model_list[0];
  // Cameras in an order other than the slots'.
  BuildModel(ws, m, {3, 1, 2}, 8);
  m->camera_matrices[1].radial_k1 = 1e-8;  // written as zero
  m->track_list[4].state = 1;              // not written
  const std::string path = folder.Path("bundle.out");
  ASSERT_EQ(ws.SaveBundlerOut(path.c_str()), 1);
  const std::string text = ReadFile(path);
  // rfind with position 0 is a prefix test. Expected: the header, then 3 cameras and 7 points (8
  // tracks minus the one whose state is 1), then the first camera's focal, k1 and k2.
  EXPECT_EQ(text.rfind("# Bundle file v0.3\n3 7\n1000 0 0\n", 0), 0u) << text.substr(0, 60);

  int cameras = 0, points = 0;
  EXPECT_LT(IndependentBundlerError(text, cameras, points), 1e-3);
  EXPECT_EQ(cameras, 3);
  EXPECT_EQ(points, 7);

  NViewMatcher back;
  // The reading workspace has no photos, so no image is loaded from disk, yet 3 valid images exist
  // afterwards, one per camera read.
  const std::string log = Logged([&] { back.AddNVMatch(path.c_str()); });
  EXPECT_NE(log.find("Loading 3 cameras ...3 reconstructed.\r\nLoading 7 3D points...\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("# images loaded:\t0\r\n"), std::string::npos);
  NViewMatcher::ModelNV* b = back.model_list[0];
  ASSERT_EQ(b->camera_count(), 3);
  EXPECT_EQ(back.GetValidImageNum(), 3);
  // File camera k becomes camera k of the reloaded model, and it must equal the writer's k-th
  // listed camera, whatever slot that camera had.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(b->camera_list[k], k);
    const PMatrix& x = m->camera_matrices[m->camera_list[k]];
    const PMatrix& y = b->camera_matrices[k];
    EXPECT_NEAR(y.focal, x.focal, 1e-9);
    // Exactly zero, because the 1e-8 set above does not survive the write.
    EXPECT_EQ(y.radial_k1, 0);
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(y.center[r], x.center[r], 1e-10);
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(y.projection[r][c], x.projection[r][c], 1e-6);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(y.rotation[r][c], x.rotation[r][c], 1e-12);
    }
  }
  ASSERT_EQ(b->GetValidPointCount(2), 7);
  std::vector<int> position;
  // position maps each original photo slot to the camera index that the reloaded observations are
  // expected to carry.
  m->GetReverseIndex(position);
  // Only tracks with state 2 or more were written, and u advances only for them. Both walks start
  // at index 1.
  for (int t = 1, u = 1; t < m->track_count; ++t) {
    if (m->track_list[t].state < 2) continue;
    const NViewMatcher::ObservationList& la = m->observation_lists[t];
    const NViewMatcher::ObservationList& lb = b->observation_lists[u];
    EXPECT_NEAR(b->track_list[u].position[1], m->track_list[t].position[1], 1e-12);
    ASSERT_EQ(lb.count, la.count);
    for (int k = 0; k < la.count; ++k) {
      EXPECT_EQ(lb.observations[k].image, position[la.observations[k].image]);
      EXPECT_EQ(lb.observations[k].feature, la.observations[k].feature);
      EXPECT_EQ(lb.observations[k].x, la.observations[k].x);
      EXPECT_EQ(lb.observations[k].y, la.observations[k].y);
    }
    ++u;
  }
}

// A camera at the origin: focal 1000, no distortion, rotation diag(1, -1, -1), zero translation.
const char* kCamera = "1000 0 0\n1 0 0\n0 -1 0\n0 0 -1\n0 0 0\n";

struct OutCase {
  const char* name;
  std::string text;
  // The order must match camera_list exactly, since the test compares whole vectors.
  std::vector<int> cameras;  // photo slots of the model's cameras
  int points;
};

class BundlerReadTest : public ::testing::TestWithParam<OutCase> {};

TEST_P(BundlerReadTest, Reads) {
  const OutCase& c = GetParam();
  PhotoFolder folder;
  const std::string path = folder.Path("case.out");
  WriteFile(path, c.text);
  NViewMatcher ws;
  const std::string log = Logged([&] { ws.AddNVMatch(path.c_str()); });
  NViewMatcher::ModelNV* m = ws.model_list[0];
  EXPECT_EQ(m->camera_list, c.cameras) << log;
  EXPECT_EQ(m->GetValidPointCount(2), c.points) << log;
}

// In SkippedCameraKeepsTheSlots the middle camera has focal 0. Only slots 0 and 2 become cameras,
// and slot 2 keeps its number. In OneMeasurementPointIsSkippedAlone the first point has a single
// measurement and is dropped, while the second is kept. AbsurdCount declares 900000000 points and
// yields no model cameras and no points.
INSTANTIATE_TEST_SUITE_P(
    BundlerFile, BundlerReadTest,
    ::testing::Values(
        OutCase{"SkippedCameraKeepsTheSlots",
                std::string("# Bundle file v0.3\n3 1\n") + kCamera + "0 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 0\n" + kCamera +
                    "0 0 5\n1 2 3\n3 0 1 1 1 1 0 1 1 2 0 2 2\n",
                {0, 2}, 1},
        OutCase{"OneMeasurementPointIsSkippedAlone",
                std::string("# Bundle file v0.3\n2 2\n") + kCamera + kCamera +
                    "0 0 5\n1 2 3\n1 0 0 1 1\n0 0 6\n1 2 3\n2 0 0 1 1 1 0 2 2\n",
                {0, 1}, 1},
        OutCase{"NewerLayout",
                std::string("# Bundle file v0.5\n2 1 extra\nname a\n") + kCamera + "name b\n" + kCamera +
                    "0 0 5\n1 2 3\n2 0 0 1 1 1 0 2 2\n",
                {0, 1}, 1},
        OutCase{"NoPoints", std::string("# Bundle file v0.3\n2 0\n") + kCamera + kCamera, {}, 0},
        OutCase{"TruncatedPointKeepsThePointsBefore", std::string("# Bundle file v0.3\n2 2\n") + kCamera + kCamera +
                                                          "0 0 5\n1 2 3\n2 0 0 1 1 1 0 2 2\n0 0 5\n1 2",
                {0, 1}, 1},
        OutCase{"AbsurdCount", std::string("# Bundle file v0.3\n2 900000000\n") + kCamera + kCamera, {}, 0}),
    [](const ::testing::TestParamInfo<OutCase>& info) { return std::string(info.param.name); });

// A damaged file gives the cameras and points read before the damage and
// says so; one damaged before its first camera adds nothing, and a
// replacing load of it keeps the workspace.
TEST(BundlerFile, DamagedFileKeepsWhatCameBeforeTheDamage) {
  // One point at (0, 0, 5) with two measurements: camera 0 at (1, 1) and camera 1 at (2, 2).
  const std::string point = "0 0 5\n1 2 3\n2 0 0 1 1 1 0 2 2\n";
  struct Case {
    const char* name;
    std::string text;
    int photos, cameras, points;
    const char* logged;
  };
  const Case cases[] = {
      {"first camera cut", "# Bundle file v0.3\n5 2\n1000 0", 0, 0, 0, "damaged before its first camera"},
      {"second camera cut", std::string("# Bundle file v0.3\n5 2\n") + kCamera + "1000 0", 5, 1, 0,
       "kept 1 cameras and 0 points read before the damage"},
      {"third point cut", std::string("# Bundle file v0.3\n2 3\n") + kCamera + kCamera + point + point + "0 0",
       2, 2, 2, "kept 2 cameras and 2 points read before the damage"},
      // Finite numbers whose squares and sums overflow in use.
      {"point too far out", std::string("# Bundle file v0.3\n2 3\n") + kCamera + kCamera + point + point +
       "-1e300 0 5\n1 2 3\n2 0 0 1 1 1 0 2 2\n", 2, 2, 2,
       "line 19: -1e+300 is too large a number (sizes up to 1e+50 are read)"},
      {"focal length too large", std::string("# Bundle file v0.3\n2 3\n") + kCamera + "1e60 0 0\n", 2, 1, 0,
       "line 8: 1e+60 is too large a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhotoFolder folder;
    const std::string path = folder.Path("bad.out");
    WriteFile(path, c.text);
    NViewMatcher ws;
    const std::string log = Logged([&] { ws.AddNVMatch(path.c_str()); });
    EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(ws.GetValidImageNum(), c.photos);
    EXPECT_EQ(ws.model_list[0]->camera_count(), c.cameras);
    EXPECT_EQ(ws.model_list[0]->GetValidPointCount(2), c.points);
    // match_records_off is expected to stay 0 after every failed load.
    EXPECT_EQ(ws.match_records_off, 0);
  }

  // A workspace with 3 photos and a model of 2 cameras gets a replacing load (second argument 1)
  // of the file cut before its first camera. Photos and cameras must stay as they were.
  PhotoWorkspace scene(3);
  BuildModel(scene.ws, scene.ws.model_list[0], {0, 1}, 4);
  const std::string path = scene.Path("bad.out");
  WriteFile(path, cases[0].text);
  const std::string log = Logged([&] { scene.ws.LoadNVMatch(path.c_str(), 1); });
  EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
  EXPECT_EQ(scene.ws.GetValidImageNum(), 3);
  EXPECT_EQ(scene.ws.model_list[0]->camera_count(), 2);
}

TEST(BundlerFile, MoreCamerasThanPhotosAddsStarPhotos) {
  PhotoWorkspace scene(3);
  std::string text = "# Bundle file v0.3\n5 1\n";
  for (int k = 0; k < 5; ++k) text += kCamera;
  // Two measurements: camera 3 at (1, 1) and camera 4 at (2, 2). Cameras 3 and 4 have no photo
  // among the 3 that exist.
  text += "0 0 5\n1 2 3\n2 3 0 1 1 4 0 2 2\n";
  const std::string path = scene.Path("five.out");
  WriteFile(path, text);
  Logged([&] { scene.ws.AddNVMatch(path.c_str()); });
  ASSERT_EQ(scene.ws.GetValidImageNum(), 5);
  EXPECT_STREQ(scene.ws.image_list[3]->title, "*3");
  EXPECT_STREQ(scene.ws.image_list[4]->title, "*4");
  EXPECT_EQ(scene.ws.model_list[0]->camera_count(), 5);
  // Photo 4 appears in exactly the one loaded model.
  EXPECT_EQ(scene.ws.image_model_count[4], 1);
}

// The virtual photos of a Bundler input are cameras of the model that the
// program saves; the file must open again with every camera apart.
TEST(BundlerFile, ModelOfVirtualPhotosSavesAndReopens) {
  PhotoFolder folder;
  std::string text = "# Bundle file v0.3\n3 1\n";
  for (int k = 0; k < 3; ++k) text += kCamera;
  // One point seen by all three cameras; the workspace starts without photos, so each camera gets
  // a virtual photo.
  text += "0 0 5\n1 2 3\n3 0 0 1 1 1 0 2 2 2 0 3 3\n";
  const std::string out = folder.Path("in.out"), nvm = folder.Path("model.nvm");
  WriteFile(out, text);
  NViewMatcher ws;
  Logged([&] {
    ws.AddNVMatch(out.c_str());
    ws.SaveNVMatch(nvm.c_str(), 0);
  });
  ASSERT_EQ(ws.model_list[0]->camera_count(), 3);

  NViewMatcher back;
  const std::string log = Logged([&] { back.AddNVMatch(nvm.c_str()); });
  EXPECT_EQ(log.find("ERROR: "), std::string::npos) << log;
  ASSERT_EQ(back.model_list[0]->camera_count(), 3) << log;
  EXPECT_EQ(back.model_list[0]->GetValidPointCount(2), 1);
  EXPECT_EQ(back.GetValidImageNum(), 3);
}

TEST(BundlerFile, TrackFileGivesProjectionCounts) {
  PhotoFolder folder;
  const std::string path = folder.Path("t.ox");
  WriteFile(path,
            "2\n3 0 5 1.5 2.5 0 0 0 1 6 1.5 2.5 0 0 0 2 7 1.5 2.5 0 0 0\n"
            "2 0 8 1.5 2.5 0 0 0 2 9 1.5 2.5 0 0 0\n");
  NViewMatcher ws;
  const std::string log = Logged([&] { ws.LoadNVMatch(path.c_str(), 1); });
  // The file declares 2 tracks with 3 and 2 projections, 5 in all, over images 0, 1 and 2. It
  // carries no cameras, so camera_count stays 0.
  EXPECT_NE(log.find("Load 2 tracks ...\r\n2 1 2 \r\n5 projections\r\n3 images are modeled out of 3\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(ws.model_list[0]->camera_count(), 0);
}

// A model saved as .out reads back to the same cameras and points whether
// its photos are found beside it (through the list.txt a dense export
// folder holds) or not: camera k of the file is photo slot k.
TEST(BundlerFile, SavedModelReadsBackWithAndWithoutItsPhotos) {
  // 9 photos, with every camera used and 30 points.
  PhotoWorkspace scene(9);
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {0, 1, 2, 3, 4, 5, 6, 7, 8}, 30);
  ws.GetModeldImageMask();
  const std::string out = scene.Path("rt.out");
  ASSERT_EQ(ws.SaveBundlerOut(out.c_str()), 1);
  const NViewMatcher::ModelNV* m = ws.model_list[0];

  for (bool list : {true, false}) {
    SCOPED_TRACE(list ? "photos listed" : "no list");
    const std::string list_path = scene.Path("list.txt");
    // The list is removed first, so each pass decides on its own whether one exists. With a list,
    // photo k is titled "pk".
    std::remove(list_path.c_str());
    if (list) {
      std::string text;
      for (int k = 0; k < 9; ++k) text += "p" + std::to_string(k) + ".jpg\n";
      WriteFile(list_path, text);
    }
    NViewMatcher back;
    const std::string log = Logged([&] { back.LoadNVMatch(out.c_str(), 1); });
    EXPECT_EQ(log.find("ERROR: "), std::string::npos) << log;
    const NViewMatcher::ModelNV* b = back.model_list[0];
    ASSERT_EQ(b->camera_count(), 9) << log;
    ASSERT_EQ(b->GetValidPointCount(2), 30) << log;
    EXPECT_EQ(back.GetValidImageNum(), 9);
    for (int k = 0; k < 9; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(b->camera_list[k], k);
      const BasicImage* p = back.image_list[k];
      if (list) {
        EXPECT_STREQ(p->title, ("p" + std::to_string(k)).c_str());
      }
      const PMatrix& x = m->camera_matrices[k];
      const PMatrix& y = b->camera_matrices[k];
      EXPECT_NEAR(y.focal, x.focal, 1e-9);
      for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(y.center[r], x.center[r], 1e-9);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(y.rotation[r][c], x.rotation[r][c], 1e-12);
      }
    }
    // Track indices 1..30 and the observation order inside each track are expected to be identical
    // after the round trip.
    for (int t = 1; t <= 30; ++t) {
      EXPECT_NEAR(b->track_list[t].position[0], m->track_list[t].position[0], 1e-12);
      ASSERT_EQ(b->observation_lists[t].count, 9);
      for (int k = 0; k < 9; ++k) {
        const NViewMatcher::Observation& o = b->observation_lists[t].observations[k];
        const NViewMatcher::Observation& e = m->observation_lists[t].observations[k];
        EXPECT_EQ(o.image, e.image);
        EXPECT_EQ(o.feature, e.feature);
        EXPECT_EQ(o.x, e.x);
        EXPECT_EQ(o.y, e.y);
      }
    }
  }
}

}  // namespace
