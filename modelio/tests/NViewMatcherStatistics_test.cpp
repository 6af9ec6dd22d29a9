/*
 * Checks that the statistics and report printers of the matcher workspace and its models produce
 * exact text: per-camera lines and summaries, bundle timing tables, track view-count histograms,
 * per-camera reprojection errors, and feature-index and scale-ratio histograms. Output runs a
 * callable with stdout captured so printed text can be compared as strings. ParseHistogram turns
 * long printed rows back into numbers so they can be compared as vectors. StatisticsScene builds
 * one known three-camera model with two hand-made tracks, and several tests start from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/TrackScene.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

using korv_test::TrackScene;

namespace {

// Runs f with stdout captured; the fflush pushes buffered printf output into the capture before it
// is read back.
template <class F>
std::string Output(F f) {
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Separator printed before a model's summary and around the workspace tail; every printed line
// ends in "\r\n".
const char kRule[] = "---------------------------------------------------\r\n";

// The numbers of a histogram row and the entry followed by ';' (-1 none).
struct Histogram {
  std::vector<uint64_t> counts;
  int marker = -1;
  bool ends_line = false;
};

// Each run of decimal digits becomes one number once a non-digit follows it, so a number at the
// very end of the text is not collected. Example: "0 5; 2\r\n" gives counts {0, 5, 2}, marker 1
// and ends_line true.
Histogram ParseHistogram(const std::string& text) {
  Histogram h;
  h.ends_line = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
  std::string number;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      number += c;
      continue;
    }
    // Spaces and '\r' after a separator close nothing, so repeated separators add no empty
    // entries.
    if (number.empty()) continue;
    h.counts.push_back(std::stoull(number));
    if (c == ';') h.marker = static_cast<int>(h.counts.size()) - 1;
    number.clear();
  }
  return h;
}

// Three cameras 800 x 600 with focal 1000: one track of three views and one
// of two.
class StatisticsScene : public TrackScene {
 public:
  // The two tracks are seen by photos 0, 1, 2 and by photos 0, 1, which gives the expected 5
  // projections, with 3 of them on the one point seen three or more times.
  StatisticsScene() : TrackScene(3, {0, 1, 2}) {
    ws.param_pair_inlier_num_min = 15;
    double X[3];
    GridPoint(0, X);
    AddHandTrack({{0, 0}, {1, 0}, {2, 0}}, X);
    GridPoint(1, X);
    AddHandTrack({{0, 1}, {1, 1}}, X);
  }
};

TEST(ModelInfo, CameraLinesAndSummaryInTheirExactText) {
  StatisticsScene s;
  ASSERT_EQ(s.model->track_count, 3);
  ASSERT_EQ(s.model->projection_count, 5);
  // Photo 1's focal length is a guess: no X. Photo 2 has a distortion of
  // 8 pixels at 400 pixels from the centre.
  s.ws.image_list[1]->focal_state = PhotoINFO::FOCAL_GUESSED;
  s.ws.image_list[1]->focal_length = 960;
  s.model->camera_matrices[2].radial_k1 = 1.3e-7;

  const std::string summary = std::string(kRule) + "3 cams, 2 pts (3+: 1)\r\n5 projections (3+: 3)\r\n";
  // The X after a focal value marks a trusted focal, and photo 1's guess lacks it. Photo 2's
  // distortion traces as 1.3e-7 * 400^2 = 0.0208, printed "0.020", and 0.0208 * 400 = 8.3 pixels,
  // printed "(8)".
  EXPECT_EQ(Output([&] { EXPECT_EQ(s.model->PrintModelInfo(1), 3); }),
            "01: p0, F=1000/1000X, \tD=0.000(0)\r\n"
            "02: p1, F=1000/960, \tD=0.000(0)\r\n"
            "03: p2, F=1000/1000X, \tD=0.020(8)\r\n" +
                summary);
  // With 0 the camera lines are skipped but the summary block is still printed.
  EXPECT_EQ(Output([&] { s.model->PrintModelInfo(0); }), summary);

  // A shared calibration is as good as a trusted focal length.
  float shared[4] = {1200, 400, 1200, 300};
  s.ws.image_list[1]->shared_calibration = shared;
  const std::string with_shared = Output([&] { s.model->PrintModelInfo(1); });
  s.ws.image_list[1]->shared_calibration = nullptr;
  // The second focal value comes from the first entry of the shared calibration, with the trusted
  // X mark.
  EXPECT_NE(with_shared.find("02: p1, F=1000/1200X, "), std::string::npos) << with_shared;

  // After a reset the model has no cameras, so the call returns 0 and prints nothing.
  s.model->ResetModelNV();
  EXPECT_EQ(Output([&] { EXPECT_EQ(s.model->PrintModelInfo(1), 0); }), "");
}

TEST(ModelInfo, WorkspaceSummaryCountsModelsAndPhotos) {
  StatisticsScene s;
  s.ws.image_list[2]->focal_state = PhotoINFO::FOCAL_IMPLAUSIBLE;
  // Photo 0 sits in one model and photo 1 in two, which gives "2 modeled; 1 reused". Photo 2's
  // implausible focal leaves two EXIF photos.
  s.ws.image_model_count = {1, 2, 0};
  // A second model, empty: not counted and prints nothing.
  s.ws.NewModelNV();
  const std::string model = std::string(kRule) + "3 cams, 2 pts (3+: 1)\r\n5 projections (3+: 3)\r\n";
  const std::string tail = std::string(kRule) +
                           "1 model(s) reconstructed from 3 images;\r\n"
                           "2 modeled; 1 reused; 2 EXIF; \r\n"
                           "0MB(0) used to store feature location.\r\n" +
                           kRule;
  EXPECT_EQ(Output([&] { s.ws.PrintModelInfoAll(0); }), "\r\n" + model + tail);

  // With one model shown alone, only its summary is printed.
  s.ws.visual_param.single_model = 1;
  s.ws.current_model = 1;
  // The shown model is the empty second one, so only the workspace tail follows the leading blank
  // line.
  EXPECT_EQ(Output([&] { s.ws.PrintModelInfoAll(0); }), "\r\n" + tail);
}

TEST(ModelInfo, EmptyWorkspacePrintsNothing) {
  NViewMatcher ws;
  EXPECT_EQ(Output([&] { ws.PrintModelInfoAll(0); }), "");
}

// Each row holds 25 ints. The first seven print as they are, later ones as thousandths (1234
// prints "1.234"), and the last (nh) prints as an integer. In the harvest table the second row,
// repeating nh 12, adds no line.
TEST(BundleTiming, TimingAndHarvestTablesInTheirExactText) {
  NViewMatcher::ModelINFO info;
  for (int nh : {12, 12, 20}) {
    std::vector<int> row = {5, 100, 300, 2000, 400, 6, 9, 1234, 1000, 5};
    row.resize(22, 0);
    row.insert(row.end(), {250, 1500, nh});
    info.timing_rows.insert(info.timing_rows.end(), row.begin(), row.end());
  }
  const std::string row = "5 100 300 2000 400 6 9 1.234 1.000 0.005 0.000 0.000 0.000 0.000 0.000 0.000 "
                          "0.000 0.000 0.000 0.000 0.000 0.000 0.250 1.500 ";
  EXPECT_EQ(Output([&] { info.PrintBundleTiming(); }),
            "% Bundle Adjusment Timing\r\n"
            "% ncam\tnpt\tnpj\tnfeature\tnmatch\tnpg\tnpa\tt\ttba\ttbap\ttzrk\ttzrkp\tti\ttc\ttsort\ttnext\ttux\t"
            "tf\ttbox\ttadd\ttproj\ttpose\ttha\tth\tnh\r\n"
            "a = [\r\n" +
                row + "12\r\n" + row + "12\r\n" + row + "20\r\n" +
                "];\r\n"
                "\r\n% Havest Timing\r\n% tha\tth\tnh\r\n"
                "b = [\r\n"
                "0.250 1.500 12\r\n"
                "0.250 1.500 20\r\n"
                "];\r\n\r\n");
}

// Pair (0, 1) is good by count alone; pair (1, 2) is good through NH2. The 65 matches are 45 + 20,
// leaving out (0, 2), and the two counts after it are good pairs and pairs with a record.
TEST(BundleTiming, TimeRecordTakesCountsGoodPairsAndStepTimes) {
  StatisticsScene s;
  s.SetPair(0, 1, {}, 45);               // good: three times the minimum
  s.SetPair(0, 2, {}, 20)->NH = 0;       // has a record but is not good
  s.SetPair(1, 2, {}, 20)->NH2 = 20;     // good through NH2 - 5
  NViewMatcher::ModelINFO& info = s.model->model_info;
  info.timers[0] = 1.5;     // tba
  info.timers[2] = 0.25;    // tbap
  info.timers[13] = 0.0071;  // tsort
  info.timers[10] = 2;      // tha
  info.timers[9] = 3.0009;  // th
  info.cameras_at_harvest = 7;
  s.model->SaveTimeRecordEX();
  ASSERT_EQ(info.timing_rows.size(), 25u);
  const std::vector<int> counts(info.timing_rows.begin(), info.timing_rows.begin() + 7);
  EXPECT_EQ(counts, (std::vector<int>{3, 2, 5, 3 * TrackScene::kFeatures, 65, 2, 3}));
  const std::vector<int> times(info.timing_rows.begin() + 8, info.timing_rows.end());
  // Seconds are stored as whole milliseconds, truncated, so 0.0071 becomes 7 and 3.0009 becomes
  // 3000. The last entry is cameras_at_harvest.
  EXPECT_EQ(times, (std::vector<int>{1500, 250, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2000, 3000, 7}));
}

// The histogram index is the view count. A free slot (state 0) adds nothing, and with no counted
// track nothing is printed.
TEST(TrackStat, HistogramOfViewCounts) {
  struct Case {
    std::vector<int> states;
    std::string printed;
  } cases[] = {
      {{2, 2, 2}, "0 0 3 "},
      {{2, 1, 4, 0}, "0 0 2 0 1 "},  // conflict counts as two views, a free slot not at all
      {{0, 0}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    TrackScene s(2, {0, 1});
    for (int state : c.states) s.model->track_list[s.model->AllocateTrackId()].state = state;
    EXPECT_EQ(Output([&] { s.model->PrintTrackStat(); }), c.printed);
  }
  // Longer tracks than the first hundred slots grow the histogram.
  TrackScene s(2, {0, 1});
  // A state of 130 grows the histogram to 131 bins, and the row still ends without a line break.
  s.model->track_list[s.model->AllocateTrackId()].state = 130;
  const Histogram h = ParseHistogram(Output([&] { s.model->PrintTrackStat(); }));
  ASSERT_EQ(h.counts.size(), 131u);
  EXPECT_EQ(h.counts[130], 1u);
  EXPECT_FALSE(h.ends_line);
}

TEST(PerCameraErrors, MeanSquaredErrorPerCameraPosition) {
  TrackScene s(3, {2, 0, 1});
  double X[3];
  TrackScene::GridPoint(0, X);
  const int t = s.AddHandTrack({{0, 0}, {1, 0}, {2, 0}}, X);
  TrackScene::GridPoint(1, X);
  s.AddHandTrack({{0, 1}, {1, 1}}, X);
  // Photo 1 measures the three-view point 3 pixels off.
  NViewMatcher::ObservationList& list = s.model->observation_lists[t];
  // Only photo 1's view of the three-view track is moved, and the point is fixed, so its squared
  // error is 9.
  for (int k = 0; k < list.count; ++k)
    if (list.observations[k].image == 1) list.observations[k].x += 3;

  std::vector<int> counts;
  std::vector<double> errors;
  s.model->GetPerCameraErrors(counts, errors, 2);
  // Positions follow the camera list: photos 2, 0, 1.
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 2}));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NEAR(errors[0], 0, 1e-6);
  EXPECT_NEAR(errors[1], 0, 1e-6);
  EXPECT_NEAR(errors[2], 4.5, 1e-3);

  s.model->GetPerCameraErrors(counts, errors, 3);
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 1}));
  EXPECT_NEAR(errors[2], 9, 1e-3);
}

// An unverified pair (0) and a failed pair (-1) add nothing, so each type prints a row of zeros
// with ';' after the bin that closes its first part, and never two spaces together.
TEST(SomeStatistics, WorkspaceWithoutVerifiedPairsPrintsZeroRows) {
  struct Case {
    int type;
    size_t size;
    int marker;
  } cases[] = {{1, 8192, 255}, {2, 162, 80}};
  for (const Case& c : cases) {
    TrackScene s(3);
    s.SetPair(0, 1, {}, 0);
    s.SetPair(1, 2, {}, -1);
    const std::string text = Output([&] { s.ws.PrintSomeStatistics(c.type); });
    const Histogram h = ParseHistogram(text);
    EXPECT_EQ(h.counts, std::vector<uint64_t>(c.size, 0)) << c.type;
    EXPECT_EQ(h.marker, c.marker);
    EXPECT_TRUE(h.ends_line);
    EXPECT_EQ(text.find("  "), std::string::npos);
  }
}

TEST(SomeStatistics, FeatureIndexHistogramCountsTheLargerIndexOfVerifiedMatches) {
  TrackScene s(3);
  s.ws.param_pair_inlier_num_min = 2;
  // Each match counts at the larger of its two feature indices: 7, 300 and 8191. The 9000 index
  // lies past the last bin and adds nothing.
  s.SetPair(0, 1, {{5, 7}, {300, 2}, {9000, 1}, {8191, 8191}});
  // A single match is below the minimum of 2, so this pair is skipped.
  s.SetPair(1, 2, {{3, 3}});  // below the minimum
  const Histogram h = ParseHistogram(Output([&] { s.ws.PrintSomeStatistics(1); }));
  ASSERT_EQ(h.counts.size(), 8192u);
  std::vector<uint64_t> expected(8192, 0);
  expected[7] = expected[300] = expected[8191] = 1;
  EXPECT_EQ(h.counts, expected);
}

TEST(SomeStatistics, ScaleRatioHistogramCountsPairMeansAndDeviations) {
  TrackScene s(3);
  s.ws.param_pair_inlier_num_min = 2;
  auto scale = [&](int image, int f, double value) {
    (*s.ws.image_list[image]->locations)[f][3] = static_cast<float>(value);
  };
  for (int image = 0; image < 3; ++image)
    for (int f = 0; f < TrackScene::kFeatures; ++f) scale(image, f, 1);
  // Pair (0, 1): log ratios 0.7, 0.7, 1.3, mean 0.9 (offset 3), deviations
  // -0.2 (offset -1) twice and 0.4 (offset 1); feature 3 of photo 1 has no
  // scale and tells nothing.
  scale(0, 0, std::exp(0.7));
  scale(0, 1, std::exp(0.7));
  scale(0, 2, std::exp(1.3));
  // A zero scale gives no ratio, so this match is left out of the mean and the deviations.
  scale(1, 3, 0);
  s.SetPair(0, 1, {{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  // Pair (0, 2): mean 14, outside the range: adds nothing.
  scale(0, 10, std::exp(14.0));
  scale(0, 11, std::exp(14.0));
  s.SetPair(0, 2, {{10, 10}, {11, 11}});
  const Histogram h = ParseHistogram(Output([&] { s.ws.PrintSomeStatistics(2); }));
  std::vector<uint64_t> expected(162, 0);
  // The second part of the row holds means and is centred at bin 121. The first part holds
  // deviations and is centred at bin 40, and the ';' after bin 80 closes it.
  expected[121 + 3] = 1;
  expected[40 - 1] = 2;
  expected[40 + 1] = 1;
  EXPECT_EQ(h.counts, expected);
  EXPECT_EQ(h.marker, 80);
}

}  // namespace
