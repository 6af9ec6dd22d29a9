// The first two cameras of a model: choosing the pair, building the
// two-view model from its verified geometry, and queries on two cameras.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "geometry/SimpleFit.h"
#include "matching/TwoViewMatcher.h"

using Model = NViewMatcher::ModelNV;

namespace {

// Out-of-range indices count as unused (0), so a used vector shorter than the photo list leaves
// the remaining photos free.
int UsedEntry(const std::vector<int>& used, int k) {
  return k >= 0 && k < static_cast<int>(used.size()) ? used[k] : 0;
}

// A pair passes only with a matcher, a nonzero NF and NF of at least t; beyond that, any one of
// three counts may carry it. Example: t=20, NF=50, NH=10, NH2=30 gives 50<60 and 10<20, but
// 30-5=25>=20, so the pair passes.
bool IsUsablePair(const TwoViewMatcher* m, int t) {
  if (!m || m->NF == 0 || m->NF < t) return false;
  return m->NF >= 3 * t || m->NH >= t || m->NH2 - 5 >= t;
}

// Metres between two GPS positions, in single precision as the pair test
// compares them; the largest float when a coordinate is unknown.
float GpsDistance(const BasicImage& a, const BasicImage& b) {
  // A zero coordinate counts as unknown, and FLT_MAX can never fall below gps_same_place, so a
  // photo without a position never excludes a pair.
  if (a.latitude == 0 || a.longitude == 0 || b.latitude == 0 || b.longitude == 0) return FLT_MAX;
  const float dlat = static_cast<float>(a.latitude - b.latitude);
  const float dlon = static_cast<float>(a.longitude - b.longitude);
  const float sum = dlat * dlat + dlon * dlon;
  // The degree distance is scaled by the metres per degree on a sphere of radius 6371000 m.
  // Example: dlat=0.001, dlon=0 gives about 111.2 m.
  return static_cast<float>(std::sqrt(sum) * 6371000.0 * M_PI / 180.0);
}

// World-to-camera translation t = -R C.
void Translation(const PMatrix& camera, double t[3]) {
  for (int i = 0; i < 3; ++i)
    t[i] = -(camera.rotation[i][0] * camera.center[0] + camera.rotation[i][1] * camera.center[1] +
             camera.rotation[i][2] * camera.center[2]);
}

// A shared calibration's first entry takes precedence over the photo's own focal length.
float FocalOf(const BasicImage& photo) {
  return photo.shared_calibration ? photo.shared_calibration[0] : photo.focal_length;
}

}  // namespace

// ---- Choosing the pair

int NViewMatcher::GetTripletScore(int i, int j) {
  // For every third photo k matched with both i and j, the largest NF among the usable pairs (i,k)
  // and (j,k) is kept. A missing (i,j) matcher or no qualifying k gives 0.
  const TwoViewMatcher* m = GetMatcher(i, j);
  if (!m) return 0;
  const int t = param_pair_inlier_num_min;
  int best = 0;
  for (int k = 0; k < image_count(); ++k) {
    if (k == i || k == j) continue;
    const TwoViewMatcher* a = GetMatcher(i, k);
    const TwoViewMatcher* b = GetMatcher(j, k);
    if (!a || !b) continue;
    if (IsUsablePair(a, t)) best = std::max(best, a->NF);
    if (IsUsablePair(b, t)) best = std::max(best, b->NF);
  }
  // The result is capped by the pair's own inliers. Example: NF(i,j)=100 with best third-pair 150
  // gives 100; a best of 40 gives 40.
  return std::min(best, m->NF);
}

int NViewMatcher::FindBestTwo(const std::vector<int>& used, int& i, int& j, int need_exif,
                              const std::vector<std::pair<int, int>>* failed) {
  // Only the exact ordered pair (a,b) matches. The search always has a<b, and callers record pairs
  // smaller first.
  const auto has_failed = [failed](int a, int b) {
    return failed && std::find(failed->begin(), failed->end(), std::make_pair(a, b)) != failed->end();
  };
  // i and j are written even when no pair is found, so callers must check the return value.
  i = 0;
  j = 1;
  // Limiting n to pair_matrix.size keeps at() within the matrix.
  const int n = std::min(image_count(), pair_matrix.size);
  // With two photos no scoring is done: the pair is accepted when both photos are unused and it
  // has not failed.
  if (image_count() == 2) return UsedEntry(used, 0) == 0 && UsedEntry(used, 1) == 0 && !has_failed(0, 1);

  // param_init_h_ratio_max is raised to 1, 2, 2.5 and 5 times its setting in turn, stopping at the
  // first scale that yields a pair. It is restored before returning.
  const double r0 = param_init_h_ratio_max;
  const double scales[4] = {1, 2, 2.5, 5};
  int best = 0;
  for (double s : scales) {
    param_init_h_ratio_max = r0 * s;
    // The passes run strict at 0.75, loose at 0.75, strict at 0.5 and loose at 0.5, and stop at
    // the first pass that finds any pair.
    for (int pass = 0; pass < 4 && best == 0; ++pass) {
      const float q = pass < 2 ? 0.75f : 0.5f;
      const bool strict = pass == 0 || pass == 2;
      for (int b = 1; b < n; ++b) {
        if (UsedEntry(used, b)) continue;
        for (int a = 0; a < b; ++a) {
          if (UsedEntry(used, a)) continue;
          TwoViewMatcher* m = pair_matrix.at(a, b);
          if (!m) continue;
          const BasicImage* pa = image_list[a];
          const BasicImage* pb = image_list[b];
          if (need_exif &&
              (pa->focal_state != PhotoINFO::FOCAL_TRUSTED || pb->focal_state != PhotoINFO::FOCAL_TRUSTED))
            continue;
          int score = GetMatcherInitializationScore(m->NF, m->NE, m->NH, m->AA);
          if (score <= 0 || has_failed(a, b)) continue;
          // Strict passes drop pairs whose NE exceeds 80% of NM, using integer division: NM=25
          // allows NE up to 20.
          if (strict && m->NE > (8 * m->NM) / 10) continue;
          // NE must reach q times NF. Example: NF=100 at q=0.75 needs NE of at least 75.
          if (static_cast<float>(m->NF) * q > static_cast<float>(m->NE)) continue;
          // In a set spread over more than 10 metres, strict passes reject photos taken at nearly
          // the same spot.
          if (strict && gps_spread > 10 && GpsDistance(*pa, *pb) < gps_same_place) continue;
          // Above 32 photos a pair must share a usable third photo, and its triplet score is
          // added.
          if (n > 32) {
            const int t = GetTripletScore(a, b);
            if (t <= 0) continue;
            score += t;
          }
          // The costlier geometric checks below run only for a score that would beat the current
          // best.
          if (score <= best) continue;
          if (strict) {
            if (m->AA < 3 && m->IsPureTranslation(pure_translation_bound)) continue;
            double epipole = 0, ratio = 0;
            m->CheckEssentialMatrix(epipole, ratio);
            // Written as a negated less-than, so a NaN epipole is rejected too.
            if (!(epipole < epipole_limit)) continue;
          }
          best = score;
          i = a;
          j = b;
        }
      }
    }
    if (best > 0) break;
  }
  param_init_h_ratio_max = r0;
  return best > 0;
}

// Records the current pair, smaller index first, for the next InitializeModelNV call. Invalid or
// equal indices leave the previous choice in place.
void NViewMatcher::SetInitializingPair() {
  const int a = current_pair_first, b = current_pair_second;
  if (a < 0 || b < 0 || a == b || a >= image_count() || b >= image_count()) return;
  initial_pair[0] = std::min(a, b);
  initial_pair[1] = std::max(a, b);
  GlobalTasks::GlobalPrintFormated("Set initialization pair for the next model:\r\n%d[%s] and %d[%s]\r\n",
                                   initial_pair[0], image_list[initial_pair[0]]->title,
                                   initial_pair[1], image_list[initial_pair[1]]->title);
  const TwoViewMatcher* m = GetCurrentMatcher();
  if (!m) return;
  GlobalTasks::GlobalPrintFormated("Number of putative matches = %d\r\n", m->NM);
  GlobalTasks::GlobalPrintFormated("Number of inlier matches = %d\r\n", m->NF);
  // NE of 0 means the pair has no two-view 3D points.
  if (m->NE == 0) GlobalTasks::GlobalPrintFormated("Oops, two-View reconstruction is missing\r\n");
}

// ---- Starting a model

int NViewMatcher::InitializeModelNV(ModelNV* model, const std::vector<int>& used) {
  // The stored pair is consumed here and reset to -1, so a manual choice applies to a single model
  // only.
  int i = initial_pair[0], j = initial_pair[1];
  initial_pair[0] = initial_pair[1] = -1;
  int keep_all = 0;
  const auto has_features = [&](int k) { return image_list[k]->count > 0; };
  if (i >= 0 && j >= 0 && i != j && i < image_count() && j < image_count() && has_features(i) &&
      has_features(j)) {
    if (i > j) std::swap(i, j);
    GlobalTasks::GlobalPrintFormated("Using manually selected initialization pair\r\n");
    // keep_all makes InitializeWithTwo keep every inlier point, skipping its triangulation-angle
    // test, for the manual pair only.
    keep_all = 1;
  } else if (!FindBestTwo(used, i, j, 0)) {
    GlobalTasks::GlobalPrintFormated("Failed to find two images for initialization\r\n");
    return 0;
  }

  // Only the failed pair is set aside, not its photos: a photo of a pair
  // whose rays meet at too small an angle often starts a good model with
  // another photo (forward motion). Callers pass their model counts as
  // used, so marking photos there would also drop them from every model.
  std::vector<std::pair<int, int>> failed;
  // Each failed pair is appended to failed, and FindBestTwo skips those pairs, so the loop ends
  // once the search runs out of candidates.
  for (;;) {
    // The pair search can take long; a stop during it starts no model.
    if (GlobalTasks::__TerminateFlag) return 0;
    if (model->InitializeWithTwo(i, j, keep_all)) {
      const int started = StartFromPair(model, i, j);
      // 1 or 0 is final; only -1, a discarded model, moves on to another pair.
      if (started >= 0) return started;
    }
    failed.emplace_back(i, j);
    // Later candidates are found by the search, so they face the angle test.
    keep_all = 0;
    if (!FindBestTwo(used, i, j, 0, &failed)) {
      GlobalTasks::GlobalPrintFormated("Failed to find two images for initialization\r\n");
      return 0;
    }
  }
}

// Returns 1 when the two-camera model survives, 0 when bundle adjustment fails, and -1 when a
// camera was removed and the model was discarded.
int NViewMatcher::StartFromPair(ModelNV* model, int i, int j) {
  // Track id 0 is never used, so track_count minus one is the number of points.
  GlobalTasks::GlobalPrintFormated("%d 3D points initialized from two images\r\n", model->track_count - 1);
  // Grows the table so indices i and j are valid before the previous counts are saved.
  if (static_cast<int>(image_model_count.size()) < image_count()) image_model_count.resize(image_count(), 0);
  const int held_i = image_model_count[i], held_j = image_model_count[j];
  image_model_count[i] = image_model_count[j] = 1;
  SignalPaintScene();
  model->AdjustBaseLine();
  model->UpdateBoundingBox(false);
  // Focal lengths before adjustment are kept only for the log lines below.
  const double fi = model->camera_matrices[i].focal, fj = model->camera_matrices[j].focal;
  if (!model->RunBundleAdjustment(0, 0, 0)) return 0;
  model->AdjustBaseLine();
  model->UpdateBoundingBox(false);
  SignalPaintScene();
  GlobalTasks::GlobalPrintFormated("Focal Length : [%.3f]->[%.3f]\r\n", fi, model->camera_matrices[i].focal);
  GlobalTasks::GlobalPrintFormated("Focal Length : [%.3f]->[%.3f]\r\n", fj, model->camera_matrices[j].focal);
  // tried_mask is copied before RemoveBadCameras so it can be put back if the model is discarded.
  const std::vector<unsigned char> tried = model->tried_mask;
  // The focal rule only: both cameras see every point, so the weak-camera
  // rule would undo what the inlier minimum let start.
  model->RemoveBadCameras(false);
  if (model->camera_count() == 2) return 1;
  // The adjustment ran away and the model was discarded: the pair is set
  // aside like one that gave too few points, and its photos stay free.
  image_model_count[i] = held_i;
  image_model_count[j] = held_j;
  model->tried_mask = tried;
  // At least one track slot is requested, since id 0 is always reserved.
  model->ReallocateModelNV(image_count(), std::max(getMaxTrack(), 1));
  SignalPaintScene();
  return -1;
}

// Places camera i at the origin with identity rotation and camera j at the pair's R and T. Each
// inlier 3D point becomes a track seen by both cameras. Returns 1 when enough tracks result;
// otherwise everything added is undone and 0 is returned.
int Model::InitializeWithTwo(int i, int j, int keep_all) {
  NViewMatcher& ws = *workspace;
  BasicImage& pi = *photo(i);
  BasicImage& pj = *photo(j);
  GlobalTasks::GlobalPrintFormated("Initialize with %s and %s\r\n", pi.getShortName(), pj.getShortName());
  TwoViewMatcher* m = matcher(i, j);
  if (!m) {
    GlobalTasks::GlobalPrintFormated("Failed to initialize with the chosen pair\r\n");
    return 0;
  }
  // The geometry is that of [smaller][larger]: camera i at the origin.
  if (i > j) std::swap(i, j);
  BasicImage& first = *photo(i);
  BasicImage& second = *photo(j);
  // A pair verified without 3D points gets them here from its inliers.
  m->Assert3DPointData();

  // The projection count is saved so a failed start can restore it exactly.
  const int projections_before = projection_count;
  AddFrameToModelNV(i, 0);
  AddFrameToModelNV(j, 0);

  PMatrix& ci = camera_matrices[i];
  PMatrix& cj = camera_matrices[j];
  const double f0i = FocalOf(first), f0j = FocalOf(second);
  const double I3[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const double zero[3] = {0, 0, 0};
  ci.SetFRt(f0i, I3, zero);
  ci.prior_focal = f0i;
  // An unverified pair carries no focal lengths of its own.
  ci.focal = first.shared_calibration || m->F1 <= 0 ? f0i : m->F1;
  double R[3][3], T[3];
  for (int r = 0; r < 3; ++r) {
    T[r] = m->T[r];
    for (int c = 0; c < 3; ++c) R[r][c] = m->R[r][c];
  }
  cj.prior_focal = f0j;
  const double fj = second.shared_calibration || m->F2 <= 0 ? f0j : m->F2;
  cj.SetFRt(fj, R, T);
  ci.radial_k1 = ci.radial_k2 = cj.radial_k1 = cj.radial_k2 = 0;
  // A shared calibration gives its distortion to these two cameras as to
  // every camera added later; a fixed one holds it through every adjustment.
  if (ws.param_projection_distortion == 0) {
    // With projection distortion set to 0, k1 comes from entry 4 of the shared calibration divided
    // by the squared focal length.
    if (first.shared_calibration) ci.radial_k1 = first.shared_calibration[4] / (f0i * f0i);
    if (second.shared_calibration) cj.radial_k1 = second.shared_calibration[4] / (f0j * f0j);
  }

  // Id 0 is reserved, so the first allocated track is 1.
  track_count = 1;
  // A pair without reconstruction starts an empty model only when the inlier minimum is at most 1;
  // otherwise it falls through to the cleanup.
  if (m->NE <= 0) {
    if (ws.param_pair_inlier_num_min <= 1) {
      m->reconstruction_use_count = 0;
      return 1;
    }
  } else {
    const int ni = feature_counts[i], nj = feature_counts[j];
    int* map_i = feature_track_map[i];
    int* map_j = feature_track_map[j];
    // Colour is read from the bytes stored in column 2 of each location row, so both rows must be
    // at least 3 wide.
    const bool colour = first.color_state != 0 && second.color_state != 0 && first.locations &&
                        second.locations && first.locations->width >= 3 && second.locations->width >= 3;
    // n is the smallest of three sizes so that every index k stays inside all three arrays.
    const int n = std::min(std::min(m->NE, m->inlier_matches.width), m->points3d.height);
    const double Ci[3] = {ci.center[0], ci.center[1], ci.center[2]};
    const double Cj[3] = {cj.center[0], cj.center[1], cj.center[2]};
    for (int k = 0; k < n && map_i && map_j; ++k) {
      const double* X = m->points3d[k];
      // The test uses the squared cosine of the angle between the rays from the two centres. Rays
      // more than 90° apart give 0 and pass; parallel rays give 1 and fail. A zero-length ray
      // gives NaN, which the negated test also rejects.
      if (!keep_all) {
        double d1[3], d2[3];
        for (int c = 0; c < 3; ++c) {
          d1[c] = X[c] - Ci[c];
          d2[c] = X[c] - Cj[c];
        }
        const double d12 = d1[0] * d2[0] + d1[1] * d2[1] + d1[2] * d2[2];
        const double n1 = d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2];
        const double n2 = d2[0] * d2[0] + d2[1] * d2[1] + d2[2] * d2[2];
        const double cos2 = d12 < 0 ? 0 : d12 * d12 / (n1 * n2);
        if (!(cos2 < ws.param_triangle_angle_min_new)) continue;
      }
      const int fi = m->inlier_matches[0][k], fj2 = m->inlier_matches[1][k];
      if (fi < 0 || fj2 < 0 || fi >= ni || fj2 >= nj) continue;
      if (fi >= first.locations->height || fj2 >= second.locations->height) continue;
      // A nonzero map entry means the feature already has a track; skipping it keeps each feature
      // in at most one track.
      if (map_i[fi] != 0 || map_j[fj2] != 0) continue;
      const int t = AllocateTrackId();
      // The arrays may have moved.
      map_i = feature_track_map[i];
      map_j = feature_track_map[j];
      const float* li = (*first.locations)[fi];
      const float* lj = (*second.locations)[fj2];
      float xi, yi, xj, yj;
      GetMeasuredPoint(first, li[0], li[1], xi, yi);
      GetMeasuredPoint(second, lj[0], lj[1], xj, yj);
      ObservationList& list = observation_lists[t];
      list.count = 0;
      GrowObservations(list, 2, image_count());
      list.observations[list.count++] = {i, fi, xi, yi};
      list.observations[list.count++] = {j, fj2, xj, yj};
      map_i[fi] = t;
      map_j[fj2] = t;
      NVTrack& track = track_list[t];
      track = NVTrack();
      track.first_image = i;
      track.second_image = j;
      track.state = 2;
      track.change_tag = 1;
      track.ba_flag = 1;
      std::copy(X, X + 3, track.position);
      if (colour) {
        unsigned char a[4], b[4];
        // The four bytes of float slot 2 are read as colour bytes, and the two photos are averaged
        // with a shift: (200+101)>>1 = 150.
        std::memcpy(a, &li[2], 4);
        std::memcpy(b, &lj[2], 4);
        for (int c = 0; c < 3; ++c) track.color[c] = static_cast<unsigned char>((a[c] + b[c]) >> 1);
      }
      projection_count += 2;
    }
    // track_count includes the reserved id, so a minimum of 20 is met with 19 points. The use
    // count stores the real number of points.
    if (track_count >= ws.param_pair_inlier_num_min) {
      m->reconstruction_use_count = static_cast<short>(track_count - 1);
      return 1;
    }
  }

  // Cleanup clears every track made here, frees both images' feature maps and empties camera_list.
  for (int t = 1; t < track_count; ++t) {
    observation_lists[t].count = 0;
    track_list[t] = NVTrack();
  }
  track_count = 1;
  free_track_ids.clear();
  projection_count = projections_before;
  for (int k : {i, j}) {
    delete[] feature_track_map[k];
    feature_track_map[k] = nullptr;
    feature_counts[k] = 0;
  }
  {
    // camera_list is cleared under the data context lock.
    DataLock lock(data_context());
    camera_list.clear();
  }
  GlobalTasks::GlobalPrintFormated("Failed to initialize with the chosen pair\r\n");
  return 0;
}

// Applies only to 2 to 9 cameras with no constant camera. A baseline d outside [0.8, 5] is
// rescaled to 1. Example: d=10 gives s=0.1, which scales every centre, projection translation and
// track position. Afterwards, if the first camera centre lies more than 10 from the origin on any
// axis, the model is shifted so that centre is at the origin.
void Model::AdjustBaseLine() {
  const int n = camera_count();
  if (n < 2 || n > 9 || model_info.constant_camera_count != 0) return;
  const double* a = camera_matrices[camera_list[0]].center;
  const double* b = camera_matrices[camera_list[1]].center;
  const double d = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                             (a[2] - b[2]) * (a[2] - b[2]));
  if ((d < 0.8 || d > 5) && d > 0) {
    const double s = 1 / d;
    for (int image : camera_list) {
      PMatrix& c = camera_matrices[image];
      for (int r = 0; r < 3; ++r) {
        // Scaling the translation column together with X keeps the projection of a scaled point in
        // the same pixel.
        c.projection[r][3] *= s;
        c.center[r] *= s;
      }
      c.UpdateGLMatrix();
    }
    for (int t = 1; t < track_count; ++t)
      for (double& x : track_list[t].position) x *= s;
  }
  const double c0[3] = {camera_matrices[camera_list[0]].center[0], camera_matrices[camera_list[0]].center[1],
                        camera_matrices[camera_list[0]].center[2]};
  if (std::fabs(c0[0]) > 10 || std::fabs(c0[1]) > 10 || std::fabs(c0[2]) > 10) {
    for (int image : camera_list) {
      PMatrix& c = camera_matrices[image];
      for (int r = 0; r < 3; ++r)
        c.projection[r][3] += c.projection[r][0] * c0[0] + c.projection[r][1] * c0[1] + c.projection[r][2] * c0[2];
      for (int r = 0; r < 3; ++r) c.center[r] -= c0[r];
      c.UpdateGLMatrix();
    }
    for (int t = 1; t < track_count; ++t) {
      if (track_list[t].state <= 0) continue;
      for (int r = 0; r < 3; ++r) track_list[t].position[r] -= c0[r];
    }
  }
}

// ---- Queries on two cameras

int Model::GetFMatrix(int i, int j, float F[3][3]) {
  // Builds E = [t]x R from the relative pose, then F = Nj^T E Ni, divided by F[2][2] unless that
  // entry is zero. Returns 0 if either camera is not in the model.
  if (!HaveFrame(i) || !HaveFrame(j)) return 0;
  const PMatrix& a = camera_matrices[i];
  const PMatrix& b = camera_matrices[j];
  double ta[3], tb[3], R[3][3], t[3];
  Translation(a, ta);
  Translation(b, tb);
  // Camera j relative to camera i: R = Rj Ri^T, t = tj - R ti.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      R[r][c] = b.rotation[r][0] * a.rotation[c][0] + b.rotation[r][1] * a.rotation[c][1] +
                b.rotation[r][2] * a.rotation[c][2];
  for (int r = 0; r < 3; ++r) t[r] = tb[r] - (R[r][0] * ta[0] + R[r][1] * ta[1] + R[r][2] * ta[2]);
  // tx is the cross-product matrix of t, so tx times v equals t × v.
  const double tx[3][3] = {{0, -t[2], t[1]}, {t[2], 0, -t[0]}, {-t[1], t[0], 0}};
  double E[3][3], Ni[3][3], Nj[3][3], EN[3][3], G[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) E[r][c] = tx[r][0] * R[0][c] + tx[r][1] * R[1][c] + tx[r][2] * R[2][c];
  photo(i)->GetNormalizationMatrix(Ni, a.focal);
  photo(j)->GetNormalizationMatrix(Nj, b.focal);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EN[r][c] = E[r][0] * Ni[0][c] + E[r][1] * Ni[1][c] + E[r][2] * Ni[2][c];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) G[r][c] = Nj[0][r] * EN[0][c] + Nj[1][r] * EN[1][c] + Nj[2][r] * EN[2][c];
  const double s = G[2][2] != 0 ? G[2][2] : 1;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) F[r][c] = static_cast<float>(G[r][c] / s);
  return 1;
}

// Collects pairs of points from tracks with state of at least 3 seen in either image. A side with
// no stored location uses the projection of the track. The function fits a 2D similarity into H
// and returns the number of points used.
int Model::GetHMatrix(int i, int j, double H[3][3]) {
  if (!HaveFrame(i) || !HaveFrame(j)) return 0;
  const int images[2] = {i, j};
  std::vector<double> pts[2];
  for (int t = 1; t < track_count; ++t) {
    if (track_list[t].state < 3) continue;
    const ObservationList& list = observation_lists[t];
    int feature[2] = {-1, -1};
    for (int k = 0; k < list.count; ++k) {
      for (int s = 0; s < 2; ++s)
        if (list.observations[k].image == images[s]) feature[s] = list.observations[k].feature;
    }
    // At least one image must observe the track; the other side may be projected.
    if (feature[0] < 0 && feature[1] < 0) continue;
    double xy[2][2];
    bool ok = true;
    for (int s = 0; s < 2 && ok; ++s) {
      const BasicImage& p = *photo(images[s]);
      if (feature[s] >= 0 && p.locations && feature[s] < p.locations->height) {
        xy[s][0] = (*p.locations)[feature[s]][0];
        xy[s][1] = (*p.locations)[feature[s]][1];
        continue;
      }
      const PMatrix& c = camera_matrices[images[s]];
      const double* X = track_list[t].position;
      double q[3];
      for (int r = 0; r < 3; ++r)
        q[r] = c.projection[r][0] * X[0] + c.projection[r][1] * X[1] + c.projection[r][2] * X[2] + c.projection[r][3];
      // Projections are centred on the image; adding half the size gives corner-origin pixels.
      // Example: width 4000 with u=-1500 gives x=500.
      const double w = 0.5 * p.PhotoINFO::width, h = 0.5 * p.PhotoINFO::height;
      // Points behind the camera or outside the frame drop the whole pair.
      if (q[2] <= 0) {
        ok = false;
        break;
      }
      const double u = q[0] / q[2], v = q[1] / q[2];
      if (std::fabs(u) >= w || std::fabs(v) >= h) {
        ok = false;
        break;
      }
      xy[s][0] = u + w;
      xy[s][1] = v + h;
    }
    if (!ok) continue;
    for (int s = 0; s < 2; ++s) {
      pts[s].push_back(xy[s][0]);
      pts[s].push_back(xy[s][1]);
    }
  }
  const int n = static_cast<int>(pts[0].size() / 2);
  // At least 20 correspondences are required before fitting.
  if (n <= 19) return 0;
  if (!SimpleFit::Similarity2D(pts[0].data(), pts[1].data(), n, &H[0][0])) return 0;
  return n;
}

// Exactly three cameras are required. The motion counts as critical when every pair of optical
// axes (the third rotation rows) has a dot product above 0.95, about 18.2°. It also counts when,
// for some camera, both other centres lie within that angle of its axis line. Because the squared
// test uses 0.9025 = 0.95², centres ahead of or behind the camera both count.
bool Model::IsCriticalMotion3V() {
  if (camera_count() != 3) return false;
  const PMatrix* c[3];
  for (int k = 0; k < 3; ++k) c[k] = &camera_matrices[camera_list[k]];
  bool parallel = true;
  for (int a = 0; a < 3; ++a) {
    for (int b = a + 1; b < 3; ++b) {
      const double* za = c[a]->rotation[2];
      const double* zb = c[b]->rotation[2];
      if (!(za[0] * zb[0] + za[1] * zb[1] + za[2] * zb[2] > 0.95)) parallel = false;
    }
  }
  if (parallel) return true;
  for (int a = 0; a < 3; ++a) {
    const double* z = c[a]->rotation[2];
    const double* p = c[a]->center;
    bool both = true;
    for (int b = 0; b < 3 && both; ++b) {
      if (b == a) continue;
      double d[3];
      for (int r = 0; r < 3; ++r) d[r] = c[b]->center[r] - p[r];
      const double zd = z[0] * d[0] + z[1] * d[1] + z[2] * d[2];
      both = zd * zd > 0.9025 * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
    if (both) return true;
  }
  return false;
}
