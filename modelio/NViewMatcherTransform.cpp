// A model's similarity transform: exact and robust estimation from its
// correspondences, the fit report, applying it to the model, rotations about
// X, and the ".aln" file that places a PLY mesh for outside viewers.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "geometry/MatrixUtil.h"
#include "geometry/SimpleFit.h"

namespace {

const char kDashLine[] = "----------------------------------------------------------------\r\n";
const char kPlusLine[] = "+++++++++++++++++++++++++++++\r\n";

// Fits target = s R source + T to the given correspondences; 1 on success.
int FitSimilarity(const std::vector<const NViewTransformData::PointTransform*>& pairs, double& s, double R[3][3],
                  double T[3]) {
  // Flattens the correspondences into two contiguous xyz arrays, the k-th pair at entries 3k to
  // 3k+2, and passes R to Similarity3D as nine row-major doubles; its return code is passed on
  // unchanged, so s, R and T hold a fit only when it returns 1.
  const int n = static_cast<int>(pairs.size());
  std::vector<double> sources(3 * n), targets(3 * n);
  for (int k = 0; k < n; ++k) {
    std::copy(pairs[k]->source, pairs[k]->source + 3, &sources[3 * k]);
    std::copy(pairs[k]->target, pairs[k]->target + 3, &targets[3 * k]);
  }
  return SimpleFit::Similarity3D(sources.data(), targets.data(), n, s, &R[0][0], T);
}

double Distance2(const double a[3], const double b[3]) {
  const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

bool Finite(double s, const double R[3][3], const double T[3]) {
  return std::isfinite(s) && MatrixUtil::AllFinite(&R[0][0], 9) && MatrixUtil::AllFinite(T, 3);
}

// Computes Y = s·(R·X) + T row by row. Y[0] is written before X is read again for Y[1], so every
// caller passes a separate output array.
void MapPoint(double s, const double R[3][3], const double T[3], const double X[3], double Y[3]) {
  for (int i = 0; i < 3; ++i) Y[i] = s * (R[i][0] * X[0] + R[i][1] * X[1] + R[i][2] * X[2]) + T[i];
}

}  // namespace

void NViewMatcher::ModelTransform::Apply(const double source[3], double target[3]) const {
  MapPoint(scale, rotation, translation, source, target);
}

// Sets state to 0 when nothing could be estimated, 1 for a scale alone from exactly two
// correspondences, and 2 for a full similarity from three or more. On failure the old scale,
// rotation and translation stay, but state 0 marks them unusable.
void NViewMatcher::ModelTransform::UpdateTransformation(int evaluate) {
  const int n = static_cast<int>(correspondences.size());
  if (n < 2) {
    state = 0;
    return;
  }
  if (n == 2) {
    state = 0;
    const double ds2 = Distance2(correspondences[0].source, correspondences[1].source);
    const double dt2 = Distance2(correspondences[0].target, correspondences[1].target);
    // Distances that overflow, or a ratio that does, give no scale.
    if (ds2 == 0 || dt2 == 0 || !std::isfinite(dt2 / ds2)) return;
    // Worked case: sources 1 apart and targets 3 apart give ds2 = 1 and dt2 = 9, so scale = 3,
    // with identity rotation and zero translation.
    scale = std::sqrt(dt2 / ds2);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) rotation[i][j] = i == j ? 1 : 0;
      translation[i] = 0;
    }
    state = 1;
    return;
  }
  // Pointers let all correspondences share FitSimilarity with the random three-point samples of
  // UpdateRobustTransform.
  std::vector<const NViewTransformData::PointTransform*> all;
  for (const auto& c : correspondences) all.push_back(&c);
  double s, R[3][3], T[3];
  // !(s > 0) rejects a zero, negative or NaN scale, which a plain s <= 0 test would let NaN
  // through.
  if (!FitSimilarity(all, s, R, T) || !(s > 0) || !Finite(s, R, T)) {
    state = 0;
    return;
  }
  scale = s;
  std::copy(&R[0][0], &R[0][0] + 9, &rotation[0][0]);
  std::copy(T, T + 3, translation);
  // The message appears only on the step into state 2, so repeated refits after further
  // correspondences stay quiet.
  if (state != 2) GlobalTasks::GlobalPrintFormated("Transformation estimated successfully!\r\n");
  state = 2;
  if (evaluate) EvaluateTranformation();
}

// Reports only a full fit from three or more pairs. Worked case: residuals 3 and 4 give a root
// mean square of sqrt((9 + 16) / 2) ≈ 3.54 and a mean absolute error of 3.5.
void NViewMatcher::ModelTransform::EvaluateTranformation() {
  const int n = static_cast<int>(correspondences.size());
  if (n <= 2 || state != 2) return;
  std::ostringstream text;
  text << "[Transformed points] [User coordinates]\r\n";
  double sum2 = 0, sum = 0;
  for (const auto& c : correspondences) {
    double Y[3];
    Apply(c.source, Y);
    const double d2 = Distance2(Y, c.target);
    sum2 += d2;
    sum += std::sqrt(d2);
    text << std::fixed << std::setprecision(4) << Y[0] << ' ' << Y[1] << ' ' << Y[2] << '\t';
    // Transformed points print fixed with 4 decimals; the target coordinates go back to the
    // default float format.
    text.unsetf(std::ios_base::floatfield);
    text << c.target[0] << ' ' << c.target[1] << ' ' << c.target[2] << "\r\n";
  }
  GlobalTasks::GlobalPrintSTR(text.str().c_str());
  GlobalTasks::GlobalPrintSTR(kDashLine);
  GlobalTasks::GlobalPrintFormated("%d points used to estimate the transformation.\r\n", n);
  GlobalTasks::GlobalPrintFormated("Root of mean squared error = %f\r\n", std::sqrt(sum2 / n));
  GlobalTasks::GlobalPrintFormated("Mean absolute error = %f\r\n", sum / n);
  GlobalTasks::GlobalPrintSTR(kDashLine);
}

void NViewMatcher::ModelTransform::PrintTransformation() {
  GlobalTasks::GlobalPrintSTR(kDashLine);
  GlobalTasks::GlobalPrintFormated("Current transformation X' = S * R * X + T:\r\n");
  GlobalTasks::GlobalPrintFormated("S =\t%.12f\r\nR =", scale);
  for (int i = 0; i < 3; ++i)
    GlobalTasks::GlobalPrintFormated("\t%.8f %.8f %.8f\r\n", rotation[i][0], rotation[i][1], rotation[i][2]);
  GlobalTasks::GlobalPrintFormated("T =\t%.12f\r\n\t%.12f\r\n\t%.12f\r\n", translation[0], translation[1],
                                   translation[2]);
  GlobalTasks::GlobalPrintSTR(kDashLine);
}

// Draws 2000 samples of three correspondences and keeps the best-scoring fit directly in scale,
// rotation and translation. With mean_mode 0 the score is a sum of Gaussian weights of each
// residual, higher wins; otherwise the mean of N over all pairs, lower wins. Returns the new
// state, 2 on success and 0 otherwise.
int NViewMatcher::ModelTransform::UpdateRobustTransform(double sigma, int mean_mode) {
  const int n = static_cast<int>(correspondences.size());
  if (n < 3) {
    state = 0;
    return state;
  }
  // Earth-centred targets: the direction from the origin is the local
  // vertical, so w = 0.96 counts a vertical error 0.2 times a horizontal one.
  const double w = mean_mode == 0 ? 0.96 : 0.0;
  // FLT_MAX marks "no sample yet" for the lower-is-better values; best_mean and best_median feed
  // only the report.
  double best_score = 0, best_mean = FLT_MAX, best_median = FLT_MAX, best_sum_n = FLT_MAX;
  bool found = false;
  std::vector<double> lengths(n);
  for (int iteration = 0; iteration < 2000; ++iteration) {
    // Each sample is scored over all n correspondences.
    if (GlobalTasks::__TerminateFlag) {
      state = 0;
      return state;
    }
    std::vector<const NViewTransformData::PointTransform*> sample;
    // Indices are drawn with replacement, so a sample can repeat a pair; such samples fail
    // FitSimilarity or Finite and are skipped.
    for (int k = 0; k < 3; ++k) sample.push_back(&correspondences[rand() % n]);
    double s, R[3][3], T[3];
    if (!FitSimilarity(sample, s, R, T) || !Finite(s, R, T)) continue;
    double score = 0, sum_n = 0, sum_l = 0;
    for (int k = 0; k < n; ++k) {
      const auto& c = correspondences[k];
      double Y[3];
      MapPoint(s, R, T, c.source, Y);
      const double r[3] = {Y[0] - c.target[0], Y[1] - c.target[1], Y[2] - c.target[2]};
      const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
      const double tl = std::sqrt(c.target[0] * c.target[0] + c.target[1] * c.target[1] + c.target[2] * c.target[2]);
      const double M = tl > 0 ? (c.target[0] * r[0] + c.target[1] * r[1] + c.target[2] * r[2]) / tl : 0;
      // N² = r² − w·M², with M the residual along the target direction. With w = 0.96, a purely
      // radial residual of 5 gives N² = 25 − 24 = 1. The max guards against a tiny negative from
      // rounding. With w = 0 N is just |r|.
      const double N = std::sqrt(std::max(0.0, r2 - w * M * M));
      lengths[k] = std::sqrt(r2);
      sum_n += N;
      sum_l += lengths[k];
      score += std::exp(-N * N / (2 * sigma * sigma));
    }
    // Strict comparisons keep the earlier sample on ties.
    const bool better = mean_mode == 0 ? score > best_score : best_sum_n > sum_n / n;
    if (!better) continue;
    found = true;
    scale = s;
    std::copy(&R[0][0], &R[0][0] + 9, &rotation[0][0]);
    std::copy(T, T + 3, translation);
    best_score = score;
    best_sum_n = sum_n / n;
    best_mean = sum_l / n;
    // nth_element reorders lengths, which is harmless because every entry is rewritten on the next
    // iteration. For even n it takes the upper median: n = 4 gives index 2, the third smallest.
    std::nth_element(lengths.begin(), lengths.begin() + n / 2, lengths.end());
    best_median = lengths[n / 2];
  }
  GlobalTasks::GlobalPrintSTR(kPlusLine);
  if (mean_mode != 0)
    GlobalTasks::GlobalPrintFormated("Mean = \t%.4f,\t Median = %.4f\r\n", best_mean, best_median);
  else
    GlobalTasks::GlobalPrintFormated("Score = %.0f, Mean = %.2f, Median = %.2f\r\n", best_score, best_mean, best_median);
  GlobalTasks::GlobalPrintFormated("%sTransformation to ECEF: Y = S * R * X + T;\r\n%s", kPlusLine, kPlusLine);
  PrintTransformation();
  GlobalTasks::GlobalPrintSTR(kPlusLine);
  // A run in which no sample could be fitted has estimated nothing.
  state = found && scale != 0 ? 2 : 0;
  return state;
}

// Only states 1 and 2 hold a transform. The identity test reads the rotation diagonal and the
// translation, and an exact match means there is nothing to save.
bool NViewMatcher::ModelTransform::HasTransformToSave() const {
  if (state != 1 && state != 2) return false;
  const bool identity = scale == 1 && rotation[0][0] == 1 && rotation[1][1] == 1 && rotation[2][2] == 1 &&
                        translation[0] == 0 && translation[1] == 0 && translation[2] == 0;
  return !identity;
}

// The PLY's extension is replaced: folder and title from GetFilePathTitleExt, then ".aln".
std::string NViewMatcher::ModelTransform::AlnPathFor(const char* ply_path) {
  std::vector<char> folder(GlobalUtil::kPathMax), title(GlobalUtil::kPathMax), ext(GlobalUtil::kPathMax);
  GlobalUtil::GetFilePathTitleExt(ply_path, folder.data(), title.data(), ext.data());
  return std::string(folder.data()) + title.data() + ".aln";
}

// Writes a one-mesh file: the count 1, the mesh name, a "#" line, then a 4×4 matrix whose upper
// 3×3 is scale·rotation and whose last column is translation, closed by "0 0 0 1" and a final 0.
// The classic locale keeps '.' as the decimal point, and precision 16 keeps doubles nearly exact.
void NViewMatcher::ModelTransform::SaveTransformAsALN(const char* ply_path) {
  if (!HasTransformToSave() || ply_path == nullptr) return;
  const std::string path = AlnPathFor(ply_path);
  // The file names the PLY beside it by its title.
  std::vector<char> folder(GlobalUtil::kPathMax), title(GlobalUtil::kPathMax), ext(GlobalUtil::kPathMax);
  GlobalUtil::GetFilePathTitleExt(ply_path, folder.data(), title.data(), ext.data());
  GlobalTasks::GlobalPrintFormated("Save %s ...", path.c_str());
  std::ostringstream out;
  out.imbue(std::locale::classic());
  // The name is always title plus ".ply", whatever extension ply_path had.
  out << std::setprecision(16) << "1\n" << title.data() << ".ply\n#\n";
  for (int i = 0; i < 3; ++i)
    out << scale * rotation[i][0] << ' ' << scale * rotation[i][1] << ' ' << scale * rotation[i][2] << ' '
        << translation[i] << "\n";
  out << "0 0 0 1\n0\n";
  const std::string text = out.str();
  if (!GlobalUtil::WriteWholeFile(path.c_str(), text.data(), text.size())) {
    GlobalTasks::GlobalPrintFormated("\r\nERROR: cannot write %s\r\n", path.c_str());
    return;
  }
  GlobalTasks::GlobalPrintFormated("done\r\n");
}

// Moves every part of the model by X' = s·R·X + T. Camera rotations, camera centres and
// projections, live tracks, dense patches and the correspondence sources are all updated.
void NViewMatcher::ModelNV::TransformModelNV(double s, const double R[3][3], double* T) {
  for (int image : camera_list) {
    if (image < 0 || image >= static_cast<int>(camera_matrices.size())) continue;
    PMatrix& camera = camera_matrices[image];
    double rotated[3][3], centre[3];
    // New rotation Rc R^T: world-to-camera of the moved camera.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        rotated[i][j] = camera.rotation[i][0] * R[j][0] + camera.rotation[i][1] * R[j][1] + camera.rotation[i][2] * R[j][2];
    MapPoint(s, R, T, camera.center, centre);
    for (int i = 0; i < 3; ++i) {
      // The projection is diag(f, f, 1)·rotation, and its last column is −P·C, so the focal length
      // scales only the first two rows.
      const double f = i < 2 ? camera.focal : 1.0;
      for (int j = 0; j < 3; ++j) {
        camera.rotation[i][j] = rotated[i][j];
        camera.projection[i][j] = f * rotated[i][j];
      }
      camera.center[i] = centre[i];
    }
    for (int i = 0; i < 3; ++i)
      camera.projection[i][3] =
          -(camera.projection[i][0] * centre[0] + camera.projection[i][1] * centre[1] + camera.projection[i][2] * centre[2]);
    camera.UpdateGLMatrix();
  }
  const int last = std::min(track_count, static_cast<int>(track_list.size()));
  // Track 0 is never moved, and tracks with state <= 0 keep their old positions.
  for (int t = 1; t < last; ++t) {
    NVTrack& track = track_list[t];
    if (track.state <= 0) continue;
    double X[3];
    MapPoint(s, R, T, track.position, X);
    std::copy(X, X + 3, track.position);
  }
  UpdateBoundingBox(false);
  for (DensePatch& patch : patches) {
    const double p[3] = {patch.position[0], patch.position[1], patch.position[2]};
    const double nrm[3] = {patch.normal[0], patch.normal[1], patch.normal[2]};
    double q[3];
    MapPoint(s, R, T, p, q);
    for (int i = 0; i < 3; ++i) {
      patch.position[i] = static_cast<float>(q[i]);
      // Normals get R alone, with no scale, and patch size grows by s.
      patch.normal[i] = static_cast<float>(R[i][0] * nrm[0] + R[i][1] * nrm[1] + R[i][2] * nrm[2]);
    }
    patch.size = static_cast<float>(patch.size * s);
  }
  // Moving the sources by the same transform makes them land near their targets, which is why
  // ManualTransform can reset the transform to identity afterwards.
  for (auto& c : model_transform.correspondences) {
    double q[3];
    MapPoint(s, R, T, c.source, q);
    std::copy(q, q + 3, c.source);
  }
}

// Rotates about X with scale 1 and no translation. For 90 degrees, R maps (0,1,0) to (0,0,1).
// Other angles use cos and sin as computed.
void NViewMatcher::ModelNV::TransformModelAroundX(int degrees) {
  if (track_count <= 1) return;
  const double a = degrees * M_PI / 180;
  double c = std::cos(a), s = std::sin(a);
  // The right angles exactly, so that turning back restores every centre.
  if (degrees == 180) c = -1, s = 0;
  if (degrees == 90) c = 0, s = 1;
  if (degrees == 270) c = 0, s = -1;
  const double R[3][3] = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
  double T[3] = {0, 0, 0};
  TransformModelNV(1.0, R, T);
  GlobalTasks::GlobalPrintFormated("Rotate around X-axis by %d degrees\r\n", degrees);
}

// Returns 0 for an empty model or when no transform was estimated. With the .aln option it only
// reports and returns 1, leaving both the model and the transform in place for saving.
int NViewMatcher::ModelNV::ManualTransform() {
  ModelTransform& transform = model_transform;
  if (track_count <= 1) {
    GlobalTasks::GlobalPrintFormated("ERROR : the current model is empty\r\n");
    return 0;
  }
  if (transform.state != 1 && transform.state != 2) {
    GlobalTasks::GlobalPrintFormated("ERROR: not enough point coordinates\r\n");
    return 0;
  }
  transform.PrintTransformation();
  transform.EvaluateTranformation();
  if (workspace && workspace->param_write_transformation_to_aln) {
    GlobalTasks::GlobalPrintFormated(
        "WARNING: transformation is not really applied!!\r\nYou may save the model as usual, and the\r\n"
        "transformations will be saved as .aln for each PLY\r\n%s",
        kDashLine);
    return 1;
  }
  // Copies: TransformModelNV moves the correspondences of this transform.
  double R[3][3], T[3];
  std::copy(&transform.rotation[0][0], &transform.rotation[0][0] + 9, &R[0][0]);
  std::copy(transform.translation, transform.translation + 3, T);
  TransformModelNV(transform.scale, R, T);
  // State 1 means the scale-only two-point case.
  if (transform.ecef_target && transform.state == 2)
    GlobalTasks::GlobalPrintFormated("NOTE: transformed to ECEF coordinate\r\n");
  else if (transform.state == 1)
    GlobalTasks::GlobalPrintFormated("NOTE: scaling the 3D reconstruction\r\n");
  // Resetting to identity keeps a second call from moving the model again and makes
  // HasTransformToSave return false; state stays as it was.
  transform.scale = 1;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) transform.rotation[i][j] = i == j ? 1 : 0;
    transform.translation[i] = 0;
  }
  return 1;
}

// Acts on the current model; the result code is dropped.
void NViewMatcher::ApplyManualTransformation() { GetCurrentModel()->ManualTransform(); }
