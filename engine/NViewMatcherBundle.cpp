// The bundle-adjustment driver: which cameras the solver sees and holds,
// packing a model into the solver's single-precision records, write-back,
// and the commands that re-adjust whole workspaces.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "foundation/GlobalTasks.h"
#include "foundation/ProcessServices.h"
#include "geometry/PMatrix.h"
#include "geometry/VisionUtil.h"

namespace {

using ModelNV = NViewMatcher::ModelNV;

// Uses the workspace's own solver library when it has one, and the global library otherwise, so
// every solver call in this file goes through the same binding.
LibZerkSolver& Binding(const NViewMatcher& ws) { return ws.zrk_library ? *ws.zrk_library : global_lib_zrk; }

// Treats _clock ticks as microseconds: a difference of 2,500,000 ticks gives 2.5 seconds.
double Seconds(long since) { return (_clock() - since) * 1e-6; }

// The translation of a camera whose P = diag(f, f, 1) [R | t].
void GetTranslation(const PMatrix& camera, double t[3]) {
  // Rows 0 and 1 of P carry the focal factor and row 2 does not, so only the first two are
  // divided: with f = 1000 and P[0][3] = 2000, t[0] = 2.
  const double f = camera.focal;
  t[0] = camera.projection[0][3] / f;
  t[1] = camera.projection[1][3] / f;
  t[2] = camera.projection[2][3];
}

// Keeps R and the centre while the focal length changes (the centre as it
// is: one derived again from t would carry R's rounding times its size).
void SetFocal(PMatrix& camera, double f) {
  // The translation is read before SetFRt rebuilds P with the new f, so R and t go in unchanged
  // and only the focal rows are rescaled.
  double t[3], C[3];
  GetTranslation(camera, t);
  std::copy(camera.center, camera.center + 3, C);
  camera.SetFRt(f, camera.rotation, t);
  std::copy(C, C + 3, camera.center);
  camera.UpdateGLMatrix();
}

// The solver takes single precision: a model far from the origin (world
// coordinates of a few million) would lose its detail there. Cameras and
// points go to it relative to an origin near the model and come back with
// the origin added, in double precision.
void PackCamera(const PMatrix& camera, const double origin[3], ZerkCamera& record) {
  // Zeroing leaves k1, distortion_type and the constant flag at zero unless the caller sets them
  // after packing.
  std::memset(&record, 0, sizeof(record));
  double t[3];
  GetTranslation(camera, t);
  // t of the camera moved by -origin: R (C - origin) = R C - R origin.
  for (int k = 0; k < 3; ++k) {
    const double* r = camera.rotation[k];
    // Adds R times the origin to t: with R = I, t = (0,0,-5) and origin (100,0,0), the shifted t
    // is (100,0,-5), which puts the centre at (-100,0,5) in the solver's frame.
    t[k] += r[0] * origin[0] + r[1] * origin[1] + r[2] * origin[2];
  }
  record.f = static_cast<float>(camera.focal);
  for (int k = 0; k < 3; ++k) record.t[k] = static_cast<float>(t[k]);
  // R is flattened row by row: k = 5 reads rotation[1][2].
  for (int k = 0; k < 9; ++k) record.R[k] = static_cast<float>(camera.rotation[k / 3][k % 3]);
}

// Writes back what the solver changed. A pose or focal length it left as
// packed keeps the camera's own doubles, so held cameras stay bit for bit.
void UnpackCamera(const ZerkCamera& record, const ZerkCamera& packed, const double origin[3], double packed_k1,
                  PMatrix& camera) {
  // Compares the raw bits of the floats, so any change the solver makes, however small, counts as
  // a move, and records it never touched compare equal.
  const bool pose_kept = std::memcmp(record.R, packed.R, sizeof(record.R)) == 0 &&
                         std::memcmp(record.t, packed.t, sizeof(record.t)) == 0;
  if (pose_kept) {
    // Only the focal length moved, so R, t and the centre keep their double values and the focal
    // rows are rebuilt.
    if (record.f != packed.f) SetFocal(camera, record.f);
  } else {
    // The centre is taken in the solver's frame: a rotation of floats is
    // orthonormal to about 1e-7 only, which R^T t of world size would
    // turn into a centre off by a fraction of a unit.
    double R[3][3], C[3], t[3];
    for (int k = 0; k < 9; ++k) R[k / 3][k % 3] = record.R[k];
    for (int j = 0; j < 3; ++j)
      C[j] = origin[j] - (R[0][j] * record.t[0] + R[1][j] * record.t[1] + R[2][j] * record.t[2]);
    // t is rebuilt as -R C from that centre, so the stored t and centre agree for the float R now
    // in use.
    for (int k = 0; k < 3; ++k) t[k] = -(R[k][0] * C[0] + R[k][1] * C[1] + R[k][2] * C[2]);
    // An unchanged focal length keeps the camera's double value rather than its float copy.
    camera.SetFRt(record.f != packed.f ? double(record.f) : camera.focal, R, t);
    std::copy(C, C + 3, camera.center);
    camera.UpdateGLMatrix();
  }
  // An unchanged k1 gets packed_k1 back, so callers decide it: zero for a pose estimate, or the
  // camera's own k1. k2 is always cleared.
  camera.radial_k1 = record.k1 != packed.k1 ? double(record.k1) : packed_k1;
  camera.radial_k2 = 0;
}

// The mean of the cameras' centres: any point near the model serves.
void LocalOrigin(const std::vector<const PMatrix*>& cameras, double origin[3]) {
  // An empty list leaves the origin at zero, which packs world coordinates as they are.
  origin[0] = origin[1] = origin[2] = 0;
  if (cameras.empty()) return;
  for (const PMatrix* camera : cameras)
    for (int k = 0; k < 3; ++k) origin[k] += camera->center[k];
  for (int k = 0; k < 3; ++k) origin[k] /= static_cast<double>(cameras.size());
  // Any axis that sums to infinity or NaN falls back to zero for that axis only.
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(origin[k])) origin[k] = 0;
}

bool InFront(const PMatrix& camera, const double X[3]) {
  const double* r = camera.rotation[2];
  // The sign of depth along the camera's third rotation row: positive means X lies in front of the
  // centre, and a point exactly on the centre plane counts as behind.
  return r[0] * (X[0] - camera.center[0]) + r[1] * (X[1] - camera.center[1]) + r[2] * (X[2] - camera.center[2]) > 0;
}

// Squared cosine of the angle between the rays from two centres to X; obtuse
// angles count as 0, so they always pass a minimum-angle test.
double SquaredRayCosine(const double X[3], const double a[3], const double b[3]) {
  double da[3], db[3];
  for (int k = 0; k < 3; ++k) {
    da[k] = X[k] - a[k];
    db[k] = X[k] - b[k];
  }
  const double ab = da[0] * db[0] + da[1] * db[1] + da[2] * db[2];
  // An obtuse angle gives a negative dot product, so 0 is returned at once, the same as a right
  // angle.
  if (ab < 0) return 0;
  const double aa = da[0] * da[0] + da[1] * da[1] + da[2] * da[2];
  const double bb = db[0] * db[0] + db[1] * db[1] + db[2] * db[2];
  // With da = (1,0,0) and db = (1,1,0): ab = 1, aa = 1, bb = 2, which gives 0.5, the squared
  // cosine of 45 degrees.
  return ab * ab / (aa * bb);
}

void AppendRow(std::vector<int>& table, const double (&row)[12]) {
  // Each value is truncated toward zero, so a 12.7 ms time is stored as 12 and an error of 0.4567
  // (456.7 after scaling) as 456.
  for (double v : row) table.push_back(static_cast<int>(v));
}

}  // namespace

// ---- One model

void ModelNV::SetExistingCameraConstant() {
  // With fewer than two cameras the stored count is left as it was. Otherwise every camera now in
  // the model is held by later adjustments.
  if (camera_count() >= 2) model_info.constant_camera_count = camera_count();
}

// constant is how many leading cameras of camera_list are held. 0 adjusts everything, and a
// negative value also adjusts everything but is kept in kind for the statistics. Returns 1 after a
// write-back and 0 when skipped or refused, and camera_list is back in its order on both paths.
int ModelNV::RunBundleAdjustment(int constant, int thorough, int mode) {
  NViewMatcher& ws = *workspace;
  if (camera_count() < 2 || track_count < 2) return 0;
  LibZerkSolver& library = Binding(ws);
  ZerkSolver* solver = library.GetSolver(ws.param_zrk_prefer_gpu);
  if (!solver) return 0;
  const long start = _clock();

  // A stored held count raises a smaller request to it and never lowers a larger one.
  if (model_info.constant_camera_count > 0 && constant < model_info.constant_camera_count) {
    // Every adjustment of a growing model holds them: said once a count.
    if (model_info.constant_count_noted != model_info.constant_camera_count)
      GlobalTasks::GlobalPrintFormated("NOTE: keep %d cameras unmodified\r\n", model_info.constant_camera_count);
    // Recording the count means the note prints again only once the held count changes.
    model_info.constant_count_noted = model_info.constant_camera_count;
    constant = model_info.constant_camera_count;
  }
  // Cameras removed since the count was taken would leave it past the list.
  constant = std::min(constant, camera_count());
  // kind keeps the value from before GetBundleConfig, which turns a negative constant into 0. The
  // timers and statistics below tell the three kinds apart by it.
  const int kind = constant;

  // GetBundleConfig and SortFramesByNewT reorder camera_list in place. This copy is restored on
  // failure and after write-back.
  const std::vector<int> saved_order = camera_list;
  int min_views = 2;
  // Large, non-thorough full runs drop two-view tracks: with 30000 projections, thorough 0 and
  // constant 0, only tracks seen three times or marked changed are adjusted.
  if (thorough == 0 && projection_count > 24999 && constant <= 0) min_views = 3;
  // Sized at least 1 so data() points to storage even for an empty track list.
  std::vector<int> excluded(std::max(track_count, 1), 0);

  const long config_start = _clock();
  int projections = projection_count, points = track_count, left_out = 0;
  // left_out and excluded stay 0 unless GetBundleConfig fills them, so a full run packs every
  // camera and every eligible track.
  GetBundleConfig(constant, projections, points, left_out, excluded.data());
  const double config_seconds = Seconds(config_start);

  // ---- Packing
  const long pack_start = _clock();
  const int cameras = camera_count();
  // Only positions left_out..cameras-1 become records, and record index = position - left_out.
  const int records = cameras - left_out;
  // The distortion type follows the two switches: none, measurement, or projection distortion.
  const int distortion =
      ws.param_radial_distortion ? (ws.param_projection_distortion ? ZerkSolver::kDistortionProjection
                                                                   : ZerkSolver::kDistortionMeasurement)
                                 : ZerkSolver::kDistortionNone;
  std::vector<const PMatrix*> packed_cameras;
  // The origin is averaged over the packed cameras only, the same set whose poses it shifts.
  for (int p = left_out; p < cameras; ++p) packed_cameras.push_back(&camera_matrices[camera_list[p]]);
  double origin[3];
  LocalOrigin(packed_cameras, origin);
  std::vector<ZerkCamera> camera_records(records);
  for (int p = left_out; p < cameras; ++p) {
    const PMatrix& camera = camera_matrices[camera_list[p]];
    ZerkCamera& record = camera_records[p - left_out];
    PackCamera(camera, origin, record);
    if (ws.param_radial_distortion) {
      record.k1 = static_cast<float>(camera.radial_k1);
      record.distortion_type = distortion;
    }
    // Positions left_out..constant-1 are held cameras the free tracks still need; they are packed
    // so their observations count but flagged constant.
    record.constant = p < constant ? 1.0f : 0.0f;
  }

  std::vector<int> rank;
  // rank is read as the position of each image in the reordered camera_list and compared against
  // left_out below.
  GetReverseIndex(rank);
  std::vector<ZerkPoint> point_records;
  std::vector<int> point_tracks;
  std::vector<ZerkProjection> measured;
  std::vector<int> point_index, camera_index;
  // Track 0 is skipped here and in FinalizeBundleAdjustment.
  for (int t = 1; t < track_count; ++t) {
    const NVTrack& track = track_list[t];
    if (track.state <= 0) continue;
    if (constant > 0 && excluded[t]) continue;
    // Must select the same tracks, in the same order, as the test in FinalizeBundleAdjustment,
    // which writes the adjusted points back by that order. A held run always has min_views 2, so
    // state == 2 there and state > 1 here pick the same tracks.
    const bool adjusted = track.state >= min_views || track.change_tag != 0 || (constant > 0 && track.state == 2);
    if (!adjusted) continue;
    const int index = static_cast<int>(point_records.size());
    // Points go relative to the same origin as the cameras. The fourth float is always 0.
    point_records.push_back({static_cast<float>(track.position[0] - origin[0]),
                             static_cast<float>(track.position[1] - origin[1]),
                             static_cast<float>(track.position[2] - origin[2]), 0.0f});
    point_tracks.push_back(t);
    const ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      const Observation& o = list.observations[k];
      // Observations of images outside the index table are dropped rather than read out of range.
      if (o.image < 0 || o.image >= static_cast<int>(rank.size())) continue;
      const int p = rank[o.image];
      // Projections into left-out cameras are dropped, since those cameras have no record.
      if (p < left_out) continue;
      measured.push_back({o.x, o.y});
      point_index.push_back(index);
      camera_index.push_back(p - left_out);
    }
  }
  const double pack_seconds = Seconds(pack_start);
  // The printed camera count is the free ones, cameras - constant.
  GlobalTasks::GlobalPrintFormated("ZRK: %d 3D pts, %d cams and %d projs...\r\n",
                                   static_cast<int>(point_records.size()), cameras - constant,
                                   static_cast<int>(measured.size()));

  // ---- Solver
  ZerkConfig* config = solver->Config();
  // At least five iterations. Runs that hold cameras use the partial count, others the full count.
  config->max_iterations =
      std::max(5, kind > 0 ? ws.param_bundle_part_iteration : ws.param_bundle_full_iteration);
  config->stop_mse = static_cast<float>(ws.param_bundle_stop_mse);
  config->use_schur = ws.param_zrk_use_schur != 0;
  config->unknown_60 = 2.0f;
  config->unknown_76 = 0;
  if (thorough == 0) {
    config->unknown_86 = 1;
    config->unknown_87 = 0;
  }
  // Writes into the workspace: any nonzero setting becomes 1 for this and every later run.
  if (ws.param_radial_distortion) ws.param_radial_distortion = 1;

  // Copied before the solver runs. Write-back compares each updated record with this copy to find
  // what moved.
  const std::vector<ZerkCamera> packed_records = camera_records;
  solver->SetCameras(camera_records.size(), camera_records.data());
  solver->SetPoints(point_records.size(), point_records.data());
  solver->SetProjections(measured.size(), measured.data(), point_index.data(), camera_index.data());
  // The solver is shared by every adjustment, so every switch is set on
  // every run: none may carry over from a constrained one.
  const bool shared_focal = mode != 2 && !ws.fixed_calibration && ws.common_calibration &&
                            library.GetVersion() > 104;
  solver->SetFixedIntrinsics(mode != 2 && ws.fixed_calibration ? 1 : 0);
  if (library.GetVersion() > 104) {
    std::vector<int> mask(records, 0);
    // An all-zero mask puts every record in one focal group. Passing nullptr clears any mask left
    // by an earlier run.
    solver->SetFocalMask(shared_focal ? mask.data() : nullptr, 1.0f);
  }
  solver->SetDistortionType(distortion);
  // Modes 1 and 2 go through as they are, and any other value runs the full mode.
  solver->SetBundleMode(mode == 1 || mode == 2 ? mode : ZerkSolver::kModeFull);
  solver->Run();
  const float initial_error = config->initial_mse;
  const float final_error = solver->MeanSquaredError();
  const int iterations = config->iterations;
  const double solver_seconds = config->seconds;
  GlobalTasks::GlobalPrintFormated("ZRK: %.3f -> %.3f (%d LMs in %.2fsec)\r\n", initial_error, final_error,
                                   iterations, solver_seconds);

  // A refused run reports no error; its records were never adjusted.
  if (!std::isfinite(final_error)) {
    // GetBundleConfig may have moved cameras. The saved order is put back even though nothing was
    // written.
    camera_list = saved_order;
    GlobalTasks::GlobalPrintFormated("ERROR: bundle adjustment failed\r\n");
    return 0;
  }

  // ---- Write-back: the free cameras only, so held ones stay bit for bit.
  for (int p = std::max(constant, left_out); p < cameras; ++p) {
    PMatrix& camera = camera_matrices[camera_list[p]];
    UnpackCamera(camera_records[p - left_out], packed_records[p - left_out], origin,
                 ws.param_radial_distortion ? camera.radial_k1 : 0.0, camera);
  }
  std::vector<double> adjusted(point_records.size() * 3);
  for (size_t k = 0; k < point_records.size(); ++k) {
    const ZerkPoint& q = point_records[k];
    // Unmoved when it is still as packed: the track's position is unchanged
    // since, so packing it again gives the same floats.
    const double* X = track_list[point_tracks[k]].position;
    // Float equality with a fresh packing of the same double position shows the solver left the
    // point alone, and then the full double position is kept.
    const bool kept = q.x == static_cast<float>(X[0] - origin[0]) && q.y == static_cast<float>(X[1] - origin[1]) &&
                      q.z == static_cast<float>(X[2] - origin[2]);
    adjusted[3 * k] = kept ? X[0] : q.x + origin[0];
    adjusted[3 * k + 1] = kept ? X[1] : q.y + origin[1];
    adjusted[3 * k + 2] = kept ? X[2] : q.z + origin[2];
  }
  // The flat array is viewed as rows of three doubles in packing order. nullptr makes
  // FinalizeBundleAdjustment leave positions alone.
  FinalizeBundleAdjustment(constant, excluded.data(), min_views,
                           adjusted.empty() ? nullptr : reinterpret_cast<double(*)[3]>(adjusted.data()));
  camera_list = saved_order;
  model_info.final_error = final_error;
  // GetBundleConfig reads this count when it sorts frames, so it restarts after each successful
  // run.
  model_info.images_since_adjustment = 0;

  // ---- Time and statistics
  const double elapsed = std::max(0.0, Seconds(start));
  ws.bundle_time_total += static_cast<float>(elapsed);
  ws.solver_time_total += static_cast<float>(solver_seconds);
  // Only runs that held nothing count toward the full-run totals.
  if (constant == 0) {
    ws.bundle_time_full += static_cast<float>(elapsed);
    ws.solver_time_full += static_cast<float>(solver_seconds);
  }
  // Slots 0–1 take every run, 2–3 held runs, 4–5 negative kinds, 6 packing and 7 configuration
  // time; all are in seconds.
  double* timers = model_info.timers;
  timers[0] += elapsed;
  timers[1] += solver_seconds;
  if (kind > 0) {
    timers[2] += elapsed;
    timers[3] += solver_seconds;
  } else if (kind < 0) {
    timers[4] += elapsed;
    timers[5] += solver_seconds;
  }
  timers[6] += pack_seconds;
  timers[7] += config_seconds;

  // Only mode 0 runs are recorded. Times go in as milliseconds and errors multiplied by 1000, each
  // truncated to an int.
  if (mode == 0) {
    const double row[12] = {double(cameras),
                            double(records),
                            double(point_records.size()),
                            double(measured.size()),
                            double(iterations),
                            double(config->cg_steps),
                            elapsed * 1000,
                            config_seconds * 1000,
                            pack_seconds * 1000,
                            solver_seconds * 1000,
                            initial_error * 1000.0,
                            final_error * 1000.0};
    // kind > 0 rows go to the partial table, -1 to the harvest table, and other negative kinds are
    // not recorded.
    if (kind > 0) {
      AppendRow(model_info.statistics_partial, row);
    } else if (kind == -1) {
      AppendRow(model_info.statistics_harvest, row);
    } else if (kind == 0) {
      model_info.cameras_at_full_adjustment = cameras;
      // A full run always records its camera count, but adds a row only for the large,
      // non-thorough case with min_views 3.
      if (min_views == 3) {
        SaveTimeRecordEX();
        AppendRow(model_info.statistics_full, row);
      }
    }
  }
  return 1;
}

// Chooses which cameras and tracks a held run sends. A negative constant becomes 0 and returns at
// once, as does a full run, leaving the caller's counts, left_out and excluded as they came.
void ModelNV::GetBundleConfig(int& constant, int& projections, int& points, int& left_out, int* excluded) {
  if (constant < 0) {
    constant = 0;
    return;
  }
  const int cameras = camera_count();
  // With exactly one free camera the order is kept. Otherwise the cameras are sorted before the
  // free and held ranges are split.
  if (cameras != constant + 1) {
    if (constant == 0) return;
    // Reorders the older cameras so those with little change come first. At least one image is
    // always treated as newest.
    SortFramesByNewT(std::max(1, model_info.images_since_adjustment), 1, 15);
  }

  points = projections = 0;
  // Every track starts excluded, and a track is readmitted only when one of its observations falls
  // in a free camera.
  for (int t = 0; t < track_count; ++t) excluded[t] = 1;
  std::vector<char> needed(constant, 0);
  std::vector<int> rank;
  GetReverseIndex(rank);
  auto position = [&](int image) { return image >= 0 && image < static_cast<int>(rank.size()) ? rank[image] : -1; };
  for (int t = 1; t < track_count; ++t) {
    const NVTrack& track = track_list[t];
    if (track.state < 1) continue;
    const ObservationList& list = observation_lists[t];
    bool seen_free = false;
    // Stops at the first observation in a free camera. Images not in the index table give -1 and
    // never count as free.
    for (int k = 0; k < list.count && !seen_free; ++k) seen_free = position(list.observations[k].image) >= constant;
    if (!seen_free) continue;
    excluded[t] = 0;
    for (int k = 0; k < list.count; ++k) {
      const int p = position(list.observations[k].image);
      if (p >= 0 && p < constant) needed[p] = 1;
    }
    points += 1;
    // The projection count is an estimate that counts a state-1 track as two views.
    projections += track.state == 1 ? 2 : track.state;
  }

  // The needed constant cameras gather just below the free ones; the rest
  // end at the front and are not passed to the solver.
  left_out = constant;
  // Walking from the back moves needed cameras just below the free ones. With constant 4 and list
  // A,B,C,D where A and C are needed, the list becomes D,B,A,C and left_out is 2.
  for (int p = constant - 1; p >= 0; --p) {
    if (!needed[p]) continue;
    std::swap(camera_list[p], camera_list[left_out - 1]);
    --left_out;
  }
  // The first figure is the number of left-out cameras.
  GlobalTasks::GlobalPrintFormated("SKIP: %d cams, %d points, %d projs\r\n", left_out, track_count - points,
                                   projection_count - projections);
}

// Moves the older cameras whose tracks changed little to the front, keeping their relative order,
// and returns how many were moved. The newest cameras and the sort_keep_count cameras just before
// them keep their places.
int ModelNV::SortFramesByNewT(int newest, int min_state, int threshold) {
  const int older = camera_count() - newest;
  // With ten or fewer older cameras the order is left alone.
  if (older <= 10) return 0;
  const int keep = std::max(0, workspace->sort_keep_count);
  if (keep >= older) return 0;
  const long start = _clock();

  // Each image's score is the sum of change_tag over its tracks that have a nonzero tag and enough
  // views.
  std::vector<long long> score(feature_track_map.size(), 0);
  for (int t = 1; t < track_count; ++t) {
    const NVTrack& track = track_list[t];
    if (track.change_tag == 0 || track.state < min_state) continue;
    const ObservationList& list = observation_lists[t];
    for (int k = 0; k < list.count; ++k) {
      const int image = list.observations[k].image;
      if (image >= 0 && image < static_cast<int>(score.size())) score[image] += track.change_tag;
    }
  }
  const int range = older - keep;
  std::vector<char> quiet(range);
  int first_group = 0;
  for (int p = 0; p < range; ++p) {
    const int image = camera_list[p];
    const long long s = image >= 0 && image < static_cast<int>(score.size()) ? score[image] : 0;
    // Held cameras always count as quiet, whatever their score.
    quiet[p] = p < model_info.constant_camera_count || s <= threshold;
    first_group += quiet[p];
  }
  if (first_group > 0) {
    std::vector<int> reordered;
    reordered.reserve(range);
    // Pass 1 collects the quiet cameras and pass 0 the rest. Each pass keeps list order, so the
    // sort is stable.
    for (int pass = 1; pass >= 0; --pass) {
      for (int p = 0; p < range; ++p) {
        if (quiet[p] == pass) reordered.push_back(camera_list[p]);
      }
    }
    std::copy(reordered.begin(), reordered.end(), camera_list.begin());
  }
  // Slot 13 accumulates sorting time.
  model_info.timers[13] += Seconds(start);
  return first_group;
}

// Writes the adjusted points back, then checks each track and removes those that cannot be kept.
// ba_flag ends at 1 only on surviving tracks.
void ModelNV::FinalizeBundleAdjustment(int constant, const int* excluded, int min_views, double (*points)[3]) {
  const NViewMatcher& ws = *workspace;
  // Recounted from the observations, since the estimate in GetBundleConfig counts state-1 tracks
  // as two views.
  projection_count = CountProjections();
  // Every flag is cleared, track 0 included, so only tracks passed below are marked.
  for (NVTrack& track : track_list) track.ba_flag = 0;

  int next = 0, behind = 0;
  for (int t = 1; t < track_count; ++t) {
    NVTrack& track = track_list[t];
    if (track.state <= 0) continue;
    if (constant > 0 && excluded && excluded[t]) continue;
    const bool adjusted = track.state >= min_views || track.change_tag != 0 || (constant > 0 && track.state > 1);
    if (adjusted) {
      if (points) {
        // next walks the points in the same order as packing, so the k-th selected track gets the
        // k-th adjusted point.
        for (int k = 0; k < 3; ++k) track.position[k] = points[next][k];
      }
      ++next;
      track.ba_flag = 1;
      // Well-seen adjusted tracks are done. Adjusted tracks with fewer views fall through to the
      // geometric checks.
      if (track.state >= min_views) continue;
    }

    const ObservationList& list = observation_lists[t];
    const int images = static_cast<int>(camera_matrices.size());
    // The checks need two observations and valid first and second images; a track failing that is
    // removed.
    if (list.count < 2 || track.first_image < 0 || track.first_image >= images || track.second_image < 0 ||
        track.second_image >= images) {
      RemoveTrack(t);
      continue;
    }
    const PMatrix& a = camera_matrices[track.first_image];
    const PMatrix& b = camera_matrices[track.second_image];
    // Tracks left out of the adjustment get a new position by triangulating their first two
    // observations with those cameras' distortion.
    if (!adjusted) {
      const double x1[2] = {list.observations[0].x, list.observations[0].y};
      const double x2[2] = {list.observations[1].x, list.observations[1].y};
      const double d1[2] = {a.radial_k1, a.radial_k2}, d2[2] = {b.radial_k1, b.radial_k2};
      if (!VisionUtil::TriangulatePP(x1, x2, &a.projection[0][0], &b.projection[0][0], track.position,
                                     static_cast<float>(a.focal), static_cast<float>(b.focal), d1, d2,
                                     ws.param_projection_distortion)) {
        RemoveTrack(t);
        continue;
      }
    }
    // A point behind either camera is removed and counted.
    if (!InFront(a, track.position) || !InFront(b, track.position)) {
      ++behind;
      RemoveTrack(t);
      continue;
    }
    // Tracks with more than one view survive once they pass the depth test.
    if (track.state > 1) {
      track.ba_flag = 1;
      continue;
    }
    // A squared cosine below the threshold means a wide enough angle: a threshold of 0.99 accepts
    // rays more than about 5.7 degrees apart.
    const bool wide = SquaredRayCosine(track.position, a.center, b.center) < ws.param_triangle_angle_min;
    // Narrow single-view tracks stay only while unstable-track removal is off and they are marked
    // unchanged.
    if ((!ws.param_remove_unstable_tracks && track.change_tag == 0) || wide) {
      track.ba_flag = 1;
    } else {
      RemoveTrack(t);
    }
  }
  if (behind) GlobalTasks::GlobalPrintFormated("#points behind cam :\t%d\r\n", behind);
}

void ModelNV::SetModelCalibration() {
  const NViewMatcher& ws = *workspace;
  if (camera_count() < 2 || !ws.fixed_calibration) return;
  const double fx = ws.calibration[0], r = ws.calibration[4];
  for (int image : camera_list) {
    PMatrix& camera = camera_matrices[image];
    SetFocal(camera, fx);
    camera.radial_k1 = r / (fx * fx);
  }
  RunBundleAdjustment(0, 0, 2);
  if (RunBundleAdjustment(0, 0, 0)) RemoveBadCameras(true);
}

// Refines one camera's pose and intrinsics against 3D points held fixed, using only entries whose
// use flag is set (all when use is null). Returns the number of points used, or 0 when the result
// is rejected.
int ModelNV::BundleCameraMatrix(PMatrix& camera, double (*x)[2], double (*X)[3], int n, char* use,
                                int measurement_distortion, double max_error) {
  // A reference into the library, so a CPU solver created here is kept for later calls.
  ZerkSolver*& solver = Binding(*workspace).solver_cpu;
  if (!solver) solver = Binding(*workspace).GetZerkSolver(ZerkSolver::kDeviceCpu);
  if (!solver) return 0;
  ZerkCamera record;
  double origin[3];
  // With a single camera the origin is its own centre, so the packed translation is near zero.
  LocalOrigin({&camera}, origin);
  PackCamera(camera, origin, record);
  const ZerkCamera packed = record;
  std::vector<ZerkPoint> points;
  std::vector<ZerkProjection> measured;
  for (int i = 0; i < n; ++i) {
    if (use && !use[i]) continue;
    points.push_back({static_cast<float>(X[i][0] - origin[0]), static_cast<float>(X[i][1] - origin[1]),
                      static_cast<float>(X[i][2] - origin[2]), 0.0f});
    measured.push_back({static_cast<float>(x[i][0]), static_cast<float>(x[i][1])});
  }
  const int count = static_cast<int>(points.size());
  std::vector<int> point_index(count), camera_index(count, 0);
  for (int i = 0; i < count; ++i) point_index[i] = i;
  GlobalTasks::GlobalPrintFormated("Pose Estimation with Bundle [%d projs] \r\n", count);

  ZerkConfig* config = solver->Config();
  config->unknown_76 = 0;
  solver->SetCameras(1, &record);
  solver->SetPoints(points.size(), points.data());
  solver->SetProjections(measured.size(), measured.data(), point_index.data(), camera_index.data());
  solver->SetFixedIntrinsics(0);
  solver->SetDistortionType(measurement_distortion ? ZerkSolver::kDistortionMeasurement : ZerkSolver::kDistortionNone);
  solver->SetBundleMode(ZerkSolver::kModePointsHeld);
  solver->Run();

  const double f0 = camera.focal;
  const float initial = config->initial_mse, final_error = config->final_mse;
  // The result is kept only if the error fell, is below max_error, and the new focal length is
  // under twice the old one.
  if (final_error < initial && final_error < max_error && record.f < 2 * f0) {
    // packed_k1 of 0 clears k1 when the solver left it unchanged.
    UnpackCamera(record, packed, origin, 0.0, camera);
    GlobalTasks::GlobalPrintFormated("Focal Length [%.3f] -> [%.3f]\r\n", f0, camera.focal);
    return count;
  }
  GlobalTasks::GlobalPrintFormated("ERROR:  [e=%.3f][f=%.3f] -> [%.3f]\r\n", final_error, f0, record.f);
  return 0;
}

// ---- Workspace

void NViewMatcher::SetAllExistingCamerasConstant(int on) {
  // Turning it off clears the held count of every model, not only the current one.
  for (ModelNV* model : model_list) {
    if (on)
      model->SetExistingCameraConstant();
    else
      model->model_info.constant_camera_count = 0;
  }
}

// Re-adjusts one model or all of them. Fixed or common calibration is switched on only for these
// runs and the saved settings are restored afterwards.
void NViewMatcher::RunBundleAdjustmentNV(int thorough, int mode, int common, int fixed) {
  std::vector<ModelNV*> models;
  if (visual_param.single_model)
    models.push_back(GetCurrentModel());
  else
    models = model_list;

  const int saved_fixed = fixed_calibration, saved_common = common_calibration;
  // Fixed calibration takes priority, and common calibration is enabled only when neither was on.
  if (fixed && !fixed_calibration) {
    GlobalTasks::GlobalPrintFormated("Enable fixed calibration temporarily\r\n");
    fixed_calibration = fixed;
  } else if (common && !fixed_calibration && !common_calibration) {
    GlobalTasks::GlobalPrintFormated("Enable common calibration temporarily\r\n");
    common_calibration = 1;
  }
  for (ModelNV* model : models) {
    SignalPaintScene();
    model->ResetDenseData();
    model->model_transform.ResetTransformationData();
    model->UpdateObservation();
    model->RunBundleAdjustment(0, thorough, mode);
    model->RemoveBadCameras(true);
    model->UpdateBoundingBox(true);
    model->model_info.points_added = 0;
    model->model_info.projections_added = 0;
    model->model_info.track_merges = 0;
  }
  fixed_calibration = saved_fixed;
  common_calibration = saved_common;
  SignalPaintScene();
}

void NViewMatcher::SetGlobalCalibration(const char* text) {
  // Identical text returns early. Null text always reaches SetCalibrationString.
  if (text && std::strcmp(text, calibration_text) == 0) return;
  SetCalibrationString(text);
  if (!calibration_valid) {
    SetGlobalCalibrationT();
    return;
  }
  // With valid calibration, each model is reset to it and re-adjusted.
  for (ModelNV* model : model_list) model->SetModelCalibration();
}

void NViewMatcher::ChangeDistortionType() {
  // Toggles the distortion convention, then rescales k1 so the distortion stays the same.
  param_projection_distortion = param_projection_distortion ? 0 : 1;
  for (ModelNV* model : model_list) {
    if (model->track_count <= 1) continue;
    for (int image : model->camera_list) {
      PMatrix& camera = model->camera_matrices[image];
      const double f2 = camera.focal * camera.focal;
      // Converts k1 between the two conventions: with f = 1000, k1 = 1e-7 becomes -0.1, and
      // converting back gives -(-0.1) / 1e6 = 1e-7 again.
      camera.radial_k1 = param_projection_distortion ? -camera.radial_k1 * f2 : -camera.radial_k1 / f2;
    }
    if (model->RunBundleAdjustment(0, 0, 0)) model->RemoveBadCameras(true);
  }
}

void NViewMatcher::ReserveGraphicStorage(int cameras, int points, int projections) {
  // Only applies when the GPU solver is preferred, and it asks the library for solver 1.
  if (!param_zrk_prefer_gpu) return;
  ZerkSolver* solver = Binding(*this).GetSolver(1);
  if (!solver) return;
  solver->Reserve(cameras, points, projections);
  GlobalTasks::GlobalPrintFormated("Reserve for %d, %d, %d\r\n", cameras, points, projections);
}

// Rebuilds each rotation by a round trip through a quaternion, keeping the focal length and
// translation, then re-adjusts the model.
void NViewMatcher::RegularizeRotation() {
  std::vector<ModelNV*> models;
  if (visual_param.single_model)
    models.push_back(GetCurrentModel());
  else
    models = model_list;
  for (ModelNV* model : models) {
    if (model->track_count <= 1) continue;
    for (int image : model->camera_list) {
      PMatrix& camera = model->camera_matrices[image];
      double t[3], q[4], R[3][3];
      GetTranslation(camera, t);
      RotationUtil::Matrix2Quaternion(camera.rotation, q);
      RotationUtil::Quaternion2Matrix(q, R);
      camera.SetFRt(camera.focal, R, t);
      // Distortion terms the settings do not use are cleared: k1 when radial distortion is off,
      // and k2 when the setting is below 2.
      if (param_radial_distortion <= 0) camera.radial_k1 = 0;
      if (param_radial_distortion < 2) camera.radial_k2 = 0;
    }
    if (model->RunBundleAdjustment(0, 0, 0)) model->RemoveBadCameras(true);
  }
}
