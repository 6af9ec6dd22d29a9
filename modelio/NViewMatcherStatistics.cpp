// Model summaries, timing tables and histograms for the log. Tables follow
// the log's convention: a "% " header, "a = [", one row per line, "];".
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Long texts are built whole and printed at once, past the sink's limit of
// one formatted message.
void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Each call adds at most 255 characters; longer output is cut there. A formatting error (n
// negative) appends nothing.
void AppendFormat(std::string& out, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n > 0) out.append(buffer, std::min<size_t>(size_t(n), sizeof(buffer) - 1));
}

// Every entry with a blank after it, but ';' after the marker entry.
void PrintHistogram(const std::vector<uint64_t>& counts, size_t marker) {
  std::string line;
  // Assumes about three characters per entry.
  line.reserve(counts.size() * 3 + 2);
  for (size_t k = 0; k < counts.size(); ++k) {
    AppendFormat(line, "%llu", static_cast<unsigned long long>(counts[k]));
    // A marker past the last index, as the per-photo scale histograms use, puts no ';' on the
    // line.
    line += k == marker ? ';' : ' ';
  }
  line += "\r\n";
  GlobalTasks::GlobalPrintSTR(line.c_str());
}

// The scale of a feature, or 0 when the photo's locations do not hold it.
float FeatureScale(const BasicImage* photo, int feature) {
  const FeatureData::LocationData* locations = photo ? photo->locations : nullptr;
  // Gives 0 for a null photo, missing locations, fewer than 4 location columns, or an out-of-range
  // feature. Column 3 holds the scale.
  if (!locations || locations->width < 4 || feature < 0 || feature >= locations->height) return 0;
  return (*locations)[feature][3];
}

// Rounds 3 * value to the nearest integer, so each bin is one third wide. For example, 0.5 gives 2
// and -0.2 gives -1.
int CountOffset(double value) { return static_cast<int>(std::floor(3 * value + 0.5)); }

}  // namespace

// ---- Model summary

int NViewMatcher::ModelNV::PrintModelInfo(int flag) {
  // A model without cameras prints nothing and returns 0.
  if (camera_list.empty()) return 0;
  if (flag) {
    std::string lines;
    for (size_t k = 0; k < camera_list.size(); ++k) {
      const int image = camera_list[k];
      BasicImage* p = photo(image);
      const bool known = p->shared_calibration || p->focal_state == PhotoINFO::FOCAL_TRUSTED;
      // D is the distortion figure over half the photo's larger side. For example, e 30 on a 4000
      // x 3000 photo gives 30 / 2000 = 0.015. D is 0 when that half is 0.
      const int half = std::max(p->PhotoINFO::width, p->PhotoINFO::height) / 2;
      const int e = GetMarginDistortion(image);
      AppendFormat(lines, "%02d: %s, F=%.0f/%.0f%s, \tD=%.3f(%d)\r\n", static_cast<int>(k + 1), p->getShortName(),
                   camera_matrices[image].focal, static_cast<double>(p->GetFocalLength()), known ? "X" : "",
                   half > 0 ? static_cast<double>(e) / half : 0.0, e);
    }
    GlobalTasks::GlobalPrintSTR(lines.c_str());
  }
  int strong = 0, strong_views = 0;
  // Track 0 is not counted. Tracks with state 3 or more count as strong, and their states add up
  // to the strong projection count.
  for (int t = 1; t < track_count; ++t) {
    if (track_list[t].state >= 3) {
      ++strong;
      strong_views += track_list[t].state;
    }
  }
  GlobalTasks::GlobalPrintFormated(
      "---------------------------------------------------\r\n%d cams, %d pts (3+: %d)\r\n"
      "%d projections (3+: %d)\r\n",
      camera_count(), GetSavedPointCount(), strong, projection_count, strong_views);
  return camera_count();
}

void NViewMatcher::PrintModelInfoAll(int) {
  if (GetValidImageNum() == 0) return;
  GlobalTasks::GlobalPrintSTR("\r\n");
  int models = 0;
  for (size_t k = 0; k < model_list.size(); ++k) {
    // Models with cameras are counted over the whole list, even when single_model limits printing
    // to the current model.
    if (model_list[k]->camera_count() > 0) ++models;
    if (visual_param.single_model && static_cast<int>(k) != current_model) continue;
    model_list[k]->PrintModelInfo(0);
  }
  int modeled = 0, reused = 0, exif = 0;
  for (int i = 0; i < image_count(); ++i) {
    // image_model_count may be shorter than the photo list; missing entries count as 0.
    const int held = i < static_cast<int>(image_model_count.size()) ? image_model_count[i] : 0;
    modeled += held > 0;
    reused += held > 1;
    exif += IsValidPhoto(image_list[i]) && image_list[i]->focal_state == PhotoINFO::FOCAL_TRUSTED;
  }
  GlobalTasks::GlobalPrintFormated(
      "---------------------------------------------------\r\n%d model(s) reconstructed from %d images;\r\n"
      "%d modeled; %d reused; %d EXIF; \r\n%dMB(%d) used to store feature location.\r\n"
      "---------------------------------------------------\r\n",
      models, GetValidImageNum(), modeled, reused, exif, getFeatureSizeMB(-1),
      getFeatureSizeMB(GlobalConfig::param_siftmatch_fmax));
}

// ---- Timing tables

void NViewMatcher::ModelINFO::PrintBundleTiming() {
  GlobalTasks::GlobalPrintSTR("% Bundle Adjusment Timing\r\n");
  GlobalTasks::GlobalPrintSTR(
      "% ncam\tnpt\tnpj\tnfeature\tnmatch\tnpg\tnpa\tt\ttba\ttbap\ttzrk\ttzrkp\tti\ttc\ttsort\ttnext\ttux\ttf\t"
      "tbox\ttadd\ttproj\ttpose\ttha\tth\tnh\r\n");
  GlobalTasks::GlobalPrintSTR("a = [\r\n");
  // timing_rows is a flat array of kTimingColumns per row, and a partial trailing row is ignored.
  // Columns 7 to 23 are divided by 1000 and printed with three decimals.
  const size_t rows = timing_rows.size() / kTimingColumns;
  std::string line;
  for (size_t r = 0; r < rows; ++r) {
    const int* row = &timing_rows[r * kTimingColumns];
    line.clear();
    for (int c = 0; c < 7; ++c) AppendFormat(line, "%d ", row[c]);
    for (int c = 7; c < 24; ++c) AppendFormat(line, "%.3f ", static_cast<double>(row[c] / 1000.0f));
    AppendFormat(line, "%d\r\n", row[24]);
    GlobalTasks::GlobalPrintSTR(line.c_str());
  }
  GlobalTasks::GlobalPrintSTR("];\r\n");

  GlobalTasks::GlobalPrintSTR("\r\n% Havest Timing\r\n% tha\tth\tnh\r\n");
  GlobalTasks::GlobalPrintSTR("b = [\r\n");
  for (size_t r = 0; r < rows; ++r) {
    const int* row = &timing_rows[r * kTimingColumns];
    // row[24 - kTimingColumns] is column 24 of the previous row. A row is printed only when that
    // column changes, and the first row is always printed.
    if (r > 0 && row[24] == row[24 - kTimingColumns]) continue;
    GlobalTasks::GlobalPrintFormated("%.3f %.3f %d\r\n", static_cast<double>(row[22] / 1000.0f),
                                     static_cast<double>(row[23] / 1000.0f), row[24]);
  }
  GlobalTasks::GlobalPrintSTR("];\r\n\r\n");
}

// ---- Track and camera statistics

void NViewMatcher::ModelNV::PrintTrackStat() {
  std::vector<int> counts(100, 0);
  for (int t = 1; t < track_count; ++t) {
    const int state = track_list[t].state;
    if (state <= 0) continue;
    // A conflicting track still holds its two views.
    const int views = state == 1 ? 2 : state;
    // The histogram grows past 100 entries when a track has more views.
    if (views >= static_cast<int>(counts.size())) counts.resize(views + 1, 0);
    ++counts[views];
  }
  while (!counts.empty() && counts.back() == 0) counts.pop_back();
  // Trailing zero bins are trimmed, but bins 0 and 1 always stay 0. No line end is added.
  if (counts.empty()) return;
  std::string line;
  for (int c : counts) AppendFormat(line, "%d ", c);
  GlobalTasks::GlobalPrintSTR(line.c_str());
}

// Counts and errors are indexed by position in camera_list, not by photo index. Cameras with no
// qualifying observation keep count 0 and error 0.
void NViewMatcher::ModelNV::GetPerCameraErrors(std::vector<int>& counts, std::vector<double>& errors, int min_state) {
  counts.assign(camera_list.size(), 0);
  errors.assign(camera_list.size(), 0.0);
  std::vector<int> position;
  GetReverseIndex(position);
  for (int t = 1; t < track_count; ++t) {
    if (track_list[t].state < min_state) continue;
    const ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      const Observation& o = list.observations[k];
      // Observations of photos outside this model's reverse index are skipped.
      if (o.image < 0 || o.image >= static_cast<int>(position.size()) || position[o.image] < 0) continue;
      const int c = position[o.image];
      ++counts[c];
      errors[c] += GetProjectionError(camera_matrices[o.image], track_list[t].position, o.x, o.y);
    }
  }
  for (size_t c = 0; c < counts.size(); ++c) {
    if (counts[c] > 0) errors[c] /= counts[c];
  }
}

// ---- Histograms

void NViewMatcher::PrintSomeStatistics(int type) {
  const int n = std::min(image_count(), pair_matrix.size);
  const int m = param_pair_inlier_num_min;
  if (type == 1) {
    // Type 1 bins the larger feature index of each inlier match into 8192 bins; larger indices are
    // dropped. The ';' follows entry 255.
    std::vector<uint64_t> counts(8192, 0);
    for (int j = 1; j < n; ++j) {
      for (int i = 0; i < j; ++i) {
        const TwoViewMatcher* pair = pair_matrix.at(i, j);
        if (!pair || pair->NF < m || pair->NF <= 0) continue;
        // NF is clamped to the stored match width, so reads stay inside the matrix.
        const int nf = std::min(pair->NF, pair->inlier_matches.width);
        if (pair->inlier_matches.height < 2) continue;
        for (int k = 0; k < nf; ++k) {
          const int f = std::max(pair->inlier_matches[0][k], pair->inlier_matches[1][k]);
          if (f >= 0 && f <= 8191) ++counts[f];
        }
      }
    }
    PrintHistogram(counts, 255);
  } else if (type == 2) {
    // Entries 0-80: per-match deviations from the pair's mean log scale
    // ratio; entries 81-161: the pair means; both in thirds.
    std::vector<uint64_t> counts(162, 0);
    std::vector<double> ratios;
    for (int j = 1; j < n; ++j) {
      for (int i = 0; i < j; ++i) {
        const TwoViewMatcher* pair = pair_matrix.at(i, j);
        if (!pair || pair->NF < m || pair->NF <= 0 || pair->inlier_matches.height < 2) continue;
        const int nf = std::min(pair->NF, pair->inlier_matches.width);
        ratios.clear();
        for (int k = 0; k < nf; ++k) {
          const float s1 = FeatureScale(image_list[i], pair->inlier_matches[0][k]);
          const float s2 = FeatureScale(image_list[j], pair->inlier_matches[1][k]);
          // Features without a scale (not loaded, bad index) tell nothing.
          if (!(s1 > 0) || !(s2 > 0)) continue;
          ratios.push_back(std::log(static_cast<double>(s1) / s2));
        }
        if (ratios.empty()) continue;
        double mean = 0;
        for (double r : ratios) mean += r;
        mean /= ratios.size();
        // For example, a pair whose features are all twice as large in photo i has log ratio
        // 0.693. That puts the mean in bin 2 (counts[123]) and every deviation in counts[40].
        const int b = CountOffset(mean);
        // A pair whose mean falls outside ±40 thirds (beyond about ±13.5) adds nothing to either
        // half.
        if (b < -40 || b > 40) continue;
        ++counts[121 + b];
        for (double r : ratios) {
          const int d = CountOffset(r - mean);
          if (d >= -40 && d <= 40) ++counts[40 + d];
        }
      }
    }
    PrintHistogram(counts, 80);
  } else if (type == 3) {
    ModelNV* model = GetCurrentModel();
    std::vector<int> counts;
    std::vector<double> errors;
    // Only tracks with state 2 or more contribute. Counts form the first row and mean errors the
    // second.
    model->GetPerCameraErrors(counts, errors, 2);
    std::string line = "[";
    for (int c : counts) AppendFormat(line, "%d ", c);
    line += ";\r\n";
    for (double e : errors) AppendFormat(line, "%.3f ", e);
    line += "];\r\n";
    GlobalTasks::GlobalPrintSTR(line.c_str());
  } else {
    // Feature scales per photo in whole pixels, the last bin open-ended.
    for (int i = 0; i < image_count(); ++i) {
      const BasicImage* photo = image_list[i];
      if (!IsValidPhoto(photo) || !photo->locations) continue;
      std::vector<uint64_t> counts(30, 0);
      for (int f = 0; f < photo->locations->height; ++f) {
        const float s = FeatureScale(photo, f);
        // A zero scale from FeatureScale lands in bin 0, and negative scales are skipped. Scales
        // are truncated, so 2.7 goes to bin 2 and anything from 29 up goes to bin 29.
        if (s >= 0) ++counts[s < 29 ? static_cast<int>(s) : 29];
      }
      // Passing the size as the marker ends every entry with a blank.
      PrintHistogram(counts, counts.size());
    }
  }
}
