// The reconstruction workspace: photos, the pair matrix of two-view matchers
// and the sparse models built from them.
#ifndef KORV_ENGINE_NVIEWMATCHER_H_
#define KORV_ENGINE_NVIEWMATCHER_H_

#include <atomic>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatchParam.h"
#include "foundation/Points.h"
#include "geometry/PMatrix.h"

class BasicImage;
struct BatchOptions;
class GLContext;
class LibZerkSolver;
class MatchFile;
class TwoViewMatcher;

// Sixteen view flags of the view that shows a workspace. Written by the
// GUI thread and the engine, read by the painters without a lock.
struct NViewVisualParam {
  int show_3plus_points = 1;    // 0 every point; else points seen by max(3, value) cameras
  int random_match_subset = 0;  // pair views draw a random subset of the matches
  int match_style = 0;          // line style of the pair views, 0..2
  int show_putative_matches = 0;
  int hilight_mode = 1;         // 0 none, 1 current photo, 2 current pair
  int textured_cameras = 1;
  int point_style = 0;          // 0..4
  int single_model = 0;         // views, engine and filters keep to the current model
  int align_two_images = 1;
  int horizontal_layout = 0;
  int show_bounding_box = 0;
  int extra_hilight_image = -1;
  int point_pick_mode = 0;      // 0 off, 1 armed, 2 pick at next paint, 3 entering, -1 cancelled
  int point_picked = 0;
  int image_list_changed = 0;   // the thumbnail view lays out again at its next paint
  int camera_select_pass = 0;
};

// One viewer selection index (current photo, pair member, model). Written
// by the GUI and task threads and read by the paint thread without a lock:
// each access is of the whole int, relaxed, so a painter may see a value
// one step old but never a torn one. Reads convert to int.
class SelectionIndex {
 public:
  SelectionIndex(int value = 0) : value_(value) {}
  SelectionIndex(const SelectionIndex& other) : value_(int(other)) {}
  SelectionIndex& operator=(int value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  SelectionIndex& operator=(const SelectionIndex& other) { return *this = int(other); }
  operator int() const { return value_.load(std::memory_order_relaxed); }
  // Read-modify-write by one writer at a time (the GUI or the task thread).
  SelectionIndex& operator++() { return *this = int(*this) + 1; }
  SelectionIndex& operator--() { return *this = int(*this) - 1; }

 private:
  std::atomic<int> value_;
};

// Ground-control-point data of a workspace.
class NViewTransformData {
 public:
  struct ControlPoint {
    int image = -1;
    int has_target = 0;   // 1 when the world coordinates are set
    int match_state = 0;  // -1 not a camera of the model, 0 no partner, 1 partner found
    double image_x = 0, image_y = 0;  // pixels from the photo's top-left corner
    double world_x = 0, world_y = 0, world_z = 0;
  };
  // One correspondence of a model transform: model frame to world.
  struct PointTransform {
    double source[3];
    double target[3];
  };

  std::vector<ControlPoint> control_points;  // the one being edited is last
  std::vector<std::string> typed_targets;    // newest first, each once
  std::vector<std::string> loaded_targets;   // lines of the last ".gcpx" file
  std::string text;
  double picked_x = 0, picked_y = 0;
  int picked_index = -1;

  void ResetTransformData();
  // Control points and both target lists emptied, nothing picked.
  void ResetGlobalTransformData() { ResetTransformData(); }
};

// Maximum spanning forest of the match graph; empty until first computed.
struct MaximumSpanningForest {
  Points<unsigned char> adjacency;        // n x n, 1 on forest edges
  Points<unsigned short> hop_distance;    // n x n; n when not in the same tree
  std::vector<int> component_id;          // tree of each slot, -1 untouched
  std::vector<int> component_size;        // per tree, plus one trailing 0

  // Frees both matrices so that the next use rebuilds the forest.
  void ReleaseMatrices();

  // (key, pair code): key 65536 - NF, so ascending keys are descending
  // inlier counts; code j * n + i for the pair i < j.
  typedef std::pair<unsigned short, int> Link;
  // Sorts the links and rebuilds the forest over n slots (n < 65536); n, or
  // 0 with the forest untouched when there is no link.
  int ComputeSpanningForest(int n, std::vector<Link>& links);
  ~MaximumSpanningForest();
};

// Hooks into the views. Installed by the view layer; while null (batch runs)
// the workspace locks nothing and asks for no repaint.
class NViewMatcherViewHooks {
 public:
  virtual ~NViewMatcherViewHooks() {}
  // The context's recursive mutex: the workspace data lock.
  virtual void LockContext(GLContext* context) = 0;
  virtual void UnlockContext(GLContext* context) = 0;
  // Synthetic Expose of the context's window; nothing without a window.
  virtual void SignalPaint(GLContext* context) = 0;
  // Texture work on a photo; the caller holds the context current.
  virtual void ReleaseFullPaintTexList(BasicImage& photo) = 0;
  virtual void ReleaseThumbnailTexture(BasicImage& photo) = 0;
  // Makes sure the thumbnail texture exists; 1 when it does.
  virtual int AssertThumbnail(BasicImage& photo, int force) = 0;
};

// The workspace. Owns every photo of image_list, every matcher of
// pair_matrix and every model of model_list; models hold back references
// into it, so a workspace is never copied.
//
// States: constructed (two placeholder photo slots, the placeholder matcher
// [0][1], one empty model), filled by the image list, matching and the
// engine, and back to the constructed state by ResetNViewMatch, which keeps
// the placeholder objects that views refer to.
//
// Threads: the task thread owns the workspace while a task runs. The paint
// thread reads it under the data lock (the recursive mutex of gl_context),
// which reset, photo removal, model deletion and thumbnail refresh take;
// adding photos takes no lock. LoadMatchRecord may run on several threads
// at once for different photos (see there). In batch runs gl_context is null
// and nothing is locked.
class NViewMatcher : public NViewMatchParam {
 public:
  // ---- Records of a model

  struct DensePatch {
    float position[3];
    float normal[3];
    float size;
    int first_camera;  // start of this patch's list in patch_cameras
    unsigned char color[3];
    unsigned char selected;

    static bool CompareSize(const DensePatch& a, const DensePatch& b) { return a.size < b.size; }
  };

  // Dense points of a model.
  class ModelEXT {
   public:
    std::vector<DensePatch> patches;
    // Camera positions of all patches, patch after patch; a patch's list runs
    // up to the next patch's first_camera.
    std::vector<unsigned short> patch_cameras;
    std::vector<int> triangles;  // vertex triples into patches
    std::string ply_path;
    int selected_count = 0;

    // Drops the selected patches with their camera lists and the triangles
    // that use them; nothing while selected_count is 0. The caller holds the
    // workspace data lock.
    void RemoveSelectedDensePoints();
  };

  // Mesh part of a model; nothing is built from it.
  class ModelTGL {
   public:
    void DeleteTriangulation() {}
  };

  // A model's similarity transform, target = scale * rotation * source + translation.
  class ModelTransform {
   public:
    std::vector<NViewTransformData::PointTransform> correspondences;
    std::vector<double> picked_point;  // three values while a point is picked
    double scale = 1.0;
    double rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double translation[3] = {0, 0, 0};
    int ecef_target = 0;  // targets are earth-centred coordinates
    int state = 0;        // 0 none, 1 scale only, 2 similarity

    // Clears the lists, ecef_target and state; scale, rotation and
    // translation stay.
    void ResetTransformationData();
    // Robust similarity of the correspondences; state 2 on success.
    int UpdateRobustTransform(double tolerance, int flag);

    // ---- Estimation, reports and ALN files (modelio/NViewMatcherTransform.cpp)
    // Exact fit of all correspondences: scale only from two, a similarity
    // from three or more; state 0 when degenerate. evaluate prints the fit.
    void UpdateTransformation(int evaluate);
    void EvaluateTranformation();
    void PrintTransformation();
    // Writes the ".aln" beside a PLY file; nothing for the identity or
    // without a transformation.
    void SaveTransformAsALN(const char* ply_path);
    // The ".aln" that SaveTransformAsALN writes beside a PLY file.
    static std::string AlnPathFor(const char* ply_path);
    // Whether SaveTransformAsALN has anything to write.
    bool HasTransformToSave() const;
    // target = scale * rotation * source + translation
    void Apply(const double source[3], double target[3]) const;
  };

  // Engine bookkeeping of one model.
  class ModelINFO {
   public:
    enum { kTimerCount = 18, kTimingColumns = 25 };
    // Set while the track arrays move; the point painter stops on reading 1.
    volatile int reallocating = 0;
    int points_added = 0;
    int projections_added = 0;
    int track_merges = 0;
    int constant_camera_count = 0;  // leading cameras held constant in adjustment
    int constant_count_noted = 0;   // the count last said, so that it is said once
    std::vector<int> candidate_status;
    std::vector<int*> candidate_masks;  // per image null or one int per feature, owned
    int cameras_at_full_adjustment = 0;
    int images_since_adjustment = 0;
    int cameras_at_harvest = 0;
    float final_error = 0;
    double run_start_time = 0;  // _clock reading, microseconds
    // Seconds per engine step: 0 tba, 1 tzrk, 2 tbap, 3 tzrkp, 4 negative
    // kind whole, 5 negative kind solver, 6 ti, 7 tc, 8 tf, 9 th, 10 tha,
    // 11 tnext, 12 tux, 13 tsort, 14 tbox, 15 tadd, 16 tproj, 17 tpose.
    double timers[kTimerCount] = {};
    std::vector<int> timing_rows;  // rows of kTimingColumns
    std::vector<int> statistics_full;     // rows of twelve
    std::vector<int> statistics_harvest;
    std::vector<int> statistics_partial;

    ModelINFO() {}
    ~ModelINFO() { ReleaseCandidateMasks(); }
    ModelINFO(const ModelINFO&) = delete;
    ModelINFO& operator=(const ModelINFO&) = delete;

    void ReleaseCandidateMasks();
    void PrintBundleTiming();
  };

  struct NVTrack {
    int first_image = 0;   // the pair that triangulated the track
    int second_image = 0;
    int state = 0;         // 0 free, 1 conflict, 2 new two-view, n >= 3 views
    int change_tag = 0;    // 2 new, 1 extended, 0 cleared
    double position[3] = {0, 0, 0};
    unsigned char color[3] = {0, 0, 0};
    int ba_flag = 0;       // updated by the last bundle adjustment
  };

  // An observation's x, y is the measured point: the feature location
  // relative to the principal point (x = u - cx, y = (v - cy) fx / fy), or to
  // the photo centre without a shared calibration.
  struct Observation {
    int image;
    int feature;
    float x;
    float y;
  };

  class ObservationList {
   public:
    Observation* observations = nullptr;  // owned
    int count = 0;
    int capacity = 0;

    ObservationList() {}
    ~ObservationList() { ReleaseList(); }
    ObservationList(ObservationList&& other) noexcept;
    ObservationList& operator=(ObservationList&& other) noexcept;
    ObservationList(const ObservationList&) = delete;
    ObservationList& operator=(const ObservationList&) = delete;

    // Room for needed records: doubling from max(capacity, 4), capped at limit.
    void AllocateList(int needed, int limit);
    void ReleaseList();
  };

  // Up to five tracks competing for one feature. A removed member becomes 0
  // in place; count never drops.
  struct MultiTrack {
    enum { kMaxTracks = 5 };
    int count = 0;
    int tracks[kMaxTracks] = {0, 0, 0, 0, 0};
  };

  // One sparse reconstruction.
  //
  // Feature maps: feature_track_map[image][feature] is 0 (no track), t > 0
  // (an observation of track t), -1 (blocked) or v < -1 (competing tracks
  // listed in multi_track_list[-v]). Every observation of a live track is
  // found through its image's map, when the image has one. Track id 0 and
  // multi-track slots 0 and 1 are never used.
  //
  // Written by the task thread without a lock; only the growth of the track
  // arrays takes the workspace data lock (through the context of photo slot
  // 0) with reallocating set, so that the point painter stops in time.
  class ModelNV : public ModelEXT, public ModelTGL {
   public:
    ModelINFO model_info;
    ModelTransform model_transform;
    int track_count = 0;  // ids handed out plus one
    int projection_count = 0;
    int track_capacity = 0;
    std::vector<PMatrix> camera_matrices;  // one per workspace image
    std::vector<int> feature_counts;       // per image, the size of its map
    std::vector<NVTrack> track_list;       // track_capacity entries
    std::vector<int> camera_list;          // registered images, in registration order
    std::vector<unsigned char> tried_mask;  // 0 candidate, 1 tried, 255 excluded
    std::vector<unsigned char> selection_mask;
    std::vector<int> selected_images;
    double point_box[6];     // min x, max x, min y, max y, min z, max z
    double point_centre[3];
    double scene_box[6];     // point_box extended by the camera centres
    double scene_extent;
    double camera_scale;
    std::vector<BasicImage*>* image_list_ref;
    PointsT<TwoViewMatcher*>* pair_matrix_ref;
    std::vector<int>* image_model_count_ref;
    NViewMatcher* workspace;
    std::string source_file_name;
    std::vector<int*> feature_track_map;  // per image null or feature_counts[image] ints, owned
    std::vector<ObservationList> observation_lists;  // track_capacity entries
    std::vector<int> free_track_ids;     // reused last in, first out
    std::vector<int> free_multi_slots;   // reused last in, first out
    std::vector<MultiTrack> multi_track_list;

    explicit ModelNV(NViewMatcher* owner);
    ~ModelNV();
    ModelNV(const ModelNV&) = delete;
    ModelNV& operator=(const ModelNV&) = delete;

    // A camera record as a new image gets it: focal 1500, identity pose.
    static PMatrix DefaultCamera();

    // ---- Lifecycle and allocation
    void ResetModelNV();
    void ResetReconstruction();
    void ResetObservationIndex();
    // Grows the per-image tables and the track arrays; never shrinks. The
    // track growth takes the data lock.
    void ReallocateModelNV(int image_count, int capacity);
    void AddFrameToModelNV(int image, int no_map);
    void AllocateFrameData(int image);
    int KeepNoPointModel();
    // The next free track id, growing the arrays when they are full.
    int AllocateTrackId();

    // ---- Removal
    void RemoveTrack(int t);
    void AddBadPointToTrack(int v, int = 0, int = 0);
    void RemoveFrameTrackData(int image);
    void RemoveFrameResultEX(int image);
    // Takes out the image and every camera registered after it (nothing for
    // the first camera), then counts the projections that are left.
    void RemoveTrackAfterImage(int image);
    // The observations of the live tracks (a conflicting track counts two).
    int CountProjections() const;

    // ---- Observations, tags, colours, selection
    void UpdateObservation();
    void ResetNewTag();
    void UpdateTrackColor(int force, int = 0);
    void SetImageSelection(const int* list);
    void RestoreFrameOrder();
    void SetFrameParent(int) {}
    void ValidateImageDeletion() {}

    // ---- Queries
    int HaveFrame(int image) const;
    int FindNextFrame(int image, int step) const;
    int IsPointVisible(int image, int t) const;
    int IsPointVisibleInRange(const std::vector<int>& rank, int last, int t) const;
    int GetFeatureTrack(int image, int feature) const { return feature_track_map[image][feature]; }
    int GetValidPointCount(int min_views) const;
    int GetFramePointCount(int image) const;
    int GetPointsSeenByCamera(int image) const;
    int GetPointShareCount(int i, int j, int n, int* wide) const;
    int GetCameraSeeingPoint(int t, double dir[3]) const;
    double GetTrackGeometricError(int t) const;
    // Squared reprojection error of a position at a measured point.
    double GetProjectionError(const PMatrix& camera, const double X[3], float x, float y) const;
    int GetMarginDistortion(int image) const;
    void GetReverseIndex(const std::vector<int>& list, std::vector<int>& out) const;
    void GetReverseIndex(std::vector<int>& out) const { GetReverseIndex(camera_list, out); }
    int GetAverageImageBytes() const;
    // Fundamental matrix and image-to-image similarity of two cameras; 0 when
    // either image is not a camera of the model.
    int GetFMatrix(int i, int j, float F[3][3]);
    int GetHMatrix(int i, int j, double H[3][3]);
    int GetTrackMatrixSizeMB() const;
    bool IsFarFromOrigin() const;
    void UpdateBoundingBox(bool robust);

    // ---- Track construction (NViewMatcherTracks.cpp)
    // One correspondence into the tracks: image1 is the earlier model camera,
    // image2 the image being added. Extends, merges, marks, blocks or creates.
    void AddMatch(int image1, int feature1, int image2, int feature2, int allow_new);
    // Feeds the verified (or, aggressively, putative) matches of one pair.
    void AddMatchFromMatcher(int image_a, int image_b, int skip_linked, int check_pair);
    // First track named by a map value that reprojects at the feature below
    // the threshold (0: param_projection_threshold); 0 when none does.
    int TestProjection(int map_value, int image, int feature, double threshold);
    void AddPointToTrack(int track, int image, int feature);
    void AddTrackToPoint(int track, int image, int feature);
    // Triangulates a new two-view track; 1 when one was made.
    int AddNewTrackFromMatch(int image1, int feature1, int image2, int feature2);

    // ---- Next-image selection (NViewMatcherNextImage.cpp)
    // Best image to add next, -1 when none; seen gets the model points it
    // sees, secondary its links to untracked features.
    int GetBestNextImage(std::vector<char>& scratch, int& seen, int& secondary, int reuse);
    int GetBestNextImageX(int& seen, int& secondary, int reuse);
    void InitializeCandidateMask();
    void UpdateCandidateFrom(int camera);
    void UpdateCandidateMask(int image);
    // 1 when too many cameras are shared with other models and those were
    // excluded from the search.
    int CheckDuplicate(std::vector<int>& image_model_count);
    void SetNextCandidate(std::vector<int>& images);
    bool VerifyRecentAddedImage(int image, int points, double f0);

    // ---- Track and camera filters (NViewMatcherFilters.cpp)
    void RemoveLargeErrorTracks();
    void RemoveUnstableTracks();
    void RemoveBadTracks(int reset_tags);
    int RemoveConflictingTracks();
    void FilterErrorPoints(int max_views);
    void GetUnderProjectedFrames(std::vector<int>& out);
    void RemoveUnderProjectedCamera();
    void RemoveBadFocalFrames();
    // Runs after every adjustment that may move cameras, so that no model
    // keeps a camera the adjustment ran away with: the focal-length filter,
    // and after a whole-model adjustment also the weak-camera filter (not
    // after a pair's first one: both cameras see every point).
    void RemoveBadCameras(bool whole);
    void GetLargeDistortionFrames(std::vector<BasicImage*>& out, int lo, int hi);

    // ---- Measured points
    // The measured point of a feature of a photo, in single precision.
    static void GetMeasuredPoint(const BasicImage& photo, float u, float v, float& x, float& y);

    // ---- Model files, statistics and transforms (modelio/)
    // Per-camera lines (flag set) and the model summary; nothing without
    // cameras. Returns the camera count.
    int PrintModelInfo(int flag);
    // Track-length histogram on one line without a line end.
    void PrintTrackStat();
    // Mean squared reprojection error per camera position over the tracks
    // whose state is at least min_state.
    void GetPerCameraErrors(std::vector<int>& counts, std::vector<double>& errors, int min_state);
    void PrintHomographyInfo() {}
    // X' = s R X + T on cameras, points and dense points; boxes recomputed.
    void TransformModelNV(double s, const double R[3][3], double* T);
    void SaveTimeRecordEX();
    // Rotation about the X axis by whole degrees; nothing without tracks.
    void TransformModelAroundX(int degrees);
    // Applies model_transform; 1 when applied (or only reported), 0 without one.
    int ManualTransform();

    // ---- Multiple models (engine/NViewMatcherMerge.cpp)
    int GetImageShareCount(ModelNV* other);
    void CombineModel(ModelNV*) {}
    // Moves this model onto other through their common cameras.
    void AlignWithModelNV(ModelNV* other);
    // Joins other, already in this model's frame: cameras, then tracks.
    // Takes the data lock while the arrays grow and the tracks join.
    void MergeWithModelNV(ModelNV* other);

    // ---- Control points and geo-reference (modelio/)
    // Correspondences from control points seen by two or more cameras.
    void SetTranformData2D(const std::vector<NViewTransformData::ControlPoint>& points);
    // Correspondences of camera centres to earth-centred GPS positions (a
    // list file, or EXIF with null) and a robust estimate; nothing applied.
    void ComputeGeoReference(const char* list_file);
    // Turns the model so that the plane of most camera centres is y = 0.
    void AdjustModelOrientation();
    // Plane of the tracks selected by use (one flag per entry of tracks),
    // refined over the tracks of three or more views near it: corners of the
    // selection's rectangle on the plane, and the selected positions
    // projected onto it (x, y, z each) in points. 0 when not flat enough.
    int GetPlaneFromPoints(const std::vector<int>& tracks, const std::vector<char>& use, double corners[4][3],
                           std::vector<double>& points);

    // ---- Model files (modelio/NViewMatcherNVM.cpp, NViewMatcherPLY.cpp,
    // NViewMatcherBundler.cpp)
    // One model block of an NVM file; photo paths relative to nvm_path.
    void WriteModelNV(std::ostream& out, const char* nvm_path, int cameras_only);
    // Points a model block holds: tracks of two or more views seen in at
    // least two cameras of the model. The model summary prints this count.
    int GetSavedPointCount() const;
    // Whether the model file would hold a model: two cameras and a point. A
    // model read without points still hands out track ids, so those are not
    // what is counted.
    int HoldsSavedModel() const { return camera_count() >= 2 && GetSavedPointCount() > 0; }
    // Reads one point block into the model, whose cameras are read. A block
    // cut short keeps the points before the damage. Returns the points stored.
    int ReadTracks_V3(std::istream& in);
    // Sparse (dense 0) or dense points; written beside the target and
    // renamed over it. 1 when a file was written.
    int SavePLY(const char* path, int dense, int binary);
    // Appends the file's vertices to the dense points; 1 when loaded.
    int LoadPLY(const char* path);
    int SaveBundlerOut(const char* path, int);
    // The rest of a Bundler file after its camera count; camera i is photo
    // slot i. A damaged file gives the cameras and points read before the
    // damage, and says what it kept.
    int LoadBundlerOut(std::istream& in, int newer_layout, int camera_count);
    // 1 when the rest of a Bundler file gives something to load (whole, or
    // damaged after its first camera); else 0 and says what is wrong. The
    // stream is consumed.
    static int CheckBundlerOut(std::istream& in, int newer_layout, int camera_count);
    void LoadBundlerTrack(const char* path);

    // Camera count, then "title width height" per real camera photo.
    void WritePhotoINFO(std::ostream& out);

    // The context whose lock guards what the painters read of this model
    // (the workspace data lock); null in batch runs.
    GLContext* data_context() const;
    // AllocateList under the data lock when the list must move: the painters
    // read observation lists.
    void GrowObservations(ObservationList& list, int needed, int limit);
    int camera_count() const { return static_cast<int>(camera_list.size()); }
    int image_count() const { return image_list_ref ? static_cast<int>(image_list_ref->size()) : 0; }
    BasicImage* photo(int image) const { return (*image_list_ref)[image]; }
    TwoViewMatcher* matcher(int i, int j) const;

    void ResetDenseData();

    // ---- Dense export folders (modelio/NViewMatcherDenseExport.cpp)
    // Writes "<nvm_path>.cmvs/%02d/" (layout 2: ".cmp", the CMP-MVS layout)
    // for this model: undistorted photos, projection files, cameras_v2.txt,
    // list.txt, bundle.rd.out (and mvs.ini). Undistortion runs on a photo
    // pool that is joined before the return. 1 when the folder is complete.
    int ExportPMVS(const char* nvm_path, int model_index, int layout);
    // Lines 2 to 13 of camera i's (position in camera_list) entry of the
    // camera file, and its projection matrix; s scales the pixel units.
    void ExportCameraEX(std::ostream& camera_file, std::ostream& projection_file, int camera, double s);

    // ---- Dense runs and dense points (modelio/NViewMatcherDense.cpp)
    // Runs cmvs and genOption on the model's dense folder, then pmvs2 per
    // option file and reads the points back (batch_only: rewrites pmvs.sh
    // instead and sets *batch_written). Blocks while the programs run. 1
    // when the model holds dense points afterwards.
    int RunPMVS(const char* nvm_path, int model_index, int batch_only, int* batch_written = nullptr);
    void ModifyOptionFile(const char* path);
    // Sizes and camera lists of the patches from first_patch on, read from
    // a pmvs2 patch file; then narrows each size to the nearest neighbour.
    // 1 when the whole file was read.
    int LoadPatch(const char* path, unsigned long first_patch);
    // Ascending size, camera lists kept with their patches; the largest 5 %
    // take the 95th-percentile size.
    void SortDensePoints();
    void ComputeDenseMesh() {}
    void InitializeTriangleScore() {}

    // ---- Bundle adjustment (NViewMatcherBundle.cpp)
    // constant: leading cameras of camera_list held (0 full; -1 harvest and
    // -2 are full adjustments accounted apart); thorough 0 in the expansion
    // loop; mode 0 all free, 1 points held, 2 cameras held. 1 when the solver
    // ran, 0 when nothing was changed (no solver, too few cameras or points,
    // or a run the solver refused).
    int RunBundleAdjustment(int constant, int thorough, int mode);
    // Moves the constant cameras no adjusted point sees to the front of
    // camera_list (left_out of them) and marks the tracks left out.
    void GetBundleConfig(int& constant, int& projections, int& points, int& left_out, int* excluded);
    // Stable reorder of the older cameras, least changed first; returns the
    // size of that first group.
    int SortFramesByNewT(int newest, int min_state, int threshold);
    // Takes the adjusted positions (in track order), re-triangulates the
    // rest and removes points behind their cameras or seen under too small
    // an angle.
    void FinalizeBundleAdjustment(int constant, const int* excluded, int min_views, double (*points)[3]);
    void SetExistingCameraConstant();
    // Applies the shared calibration to every camera and re-adjusts.
    void SetModelCalibration();
    // Refines one camera against fixed points (x measured, X positions; use
    // null or one flag per pair). Kept only when the error drops below both
    // its start and max_error and the focal length stays below twice its
    // start: returns the projections used, else 0 with the camera unchanged.
    int BundleCameraMatrix(PMatrix& camera, double (*x)[2], double (*X)[3], int n, char* use,
                           int measurement_distortion, double max_error);

    // ---- Two-view start (NViewMatcherInitialPair.cpp)
    // The two-camera model of pair [i][j] from its verified geometry; with
    // keep_all 0 points seen under too small an angle are left out. 1 when
    // built; on failure the model is left without cameras or points.
    int InitializeWithTwo(int i, int j, int keep_all);
    // Rescales a young model (2 to 9 cameras, none held) so that its first
    // baseline has a length near 1 and moves a far first camera to the origin.
    void AdjustBaseLine();
    bool IsCriticalMotion3V();

    // ---- Expansion messages (NViewMatcherExpand.cpp)
    void PrintNewTrackStat();
    void PrintRadialDistortion(int image);
    void CompareFocalLengths(std::vector<int>& images, std::vector<float>& focal_a, std::vector<float>& focal_b);

    // ---- Drawing and picking (views/paint/NViewMatcherGL*.cpp)
    // Paint thread, inside a frame (PaintFrame::Current) and under the data
    // lock; the track loops also stop on model_info.reallocating.
    // They draw and project in the model's paint frame: world coordinates
    // less point_centre, taken in double. GL's matrices are single
    // precision, so a move by a centre of world coordinates (millions)
    // there would put points, cameras and picks pixels off.
    // options: no highlight, highlighted photo, second highlighted photo,
    // box style, extra (unread).
    void glPaintPoint3DNV(const int* options, int textured, int min_views, int point_style);
    void glPaintBoundingBox(int style);
    void glPaintCameraNV();
    void glPaintCameraLink(Points<char>& links);
    void glPaintTriangulation(int) {}
    void glPaintDensePoint3D();
    void glSelectDensePoint3D();
    // 1 when a correspondence was added.
    int glSelectPoint3D(int& pick_mode, int dense, int with_cameras, int with_points);
    void glFindCameraSeeingMostPoints(int min_views);
    // The camera glyph of photo slot image in the model's paint frame.
    void glPaintCameraGlyph(int image, int textured, int highlight, float extra_scale);
    void ToPaintFrame(const double world[3], double local[3]) const {
      for (int a = 0; a < 3; ++a) local[a] = world[a] - point_centre[a];
    }
  };

  // ---- Members

  NViewVisualParam visual_param;
  NViewTransformData transform_data;
  std::vector<ModelNV*> model_list;  // never empty
  std::vector<int> image_model_count;  // per slot, models holding it as a camera
  MaximumSpanningForest spanning_forest;
  // Valid photos when the forest was last built; 0 forces a rebuild.
  int valid_image_count;
  std::vector<int> painted_images;  // most recently painted first, at most 10
  GLContext* gl_context;            // the view's context; null in batch runs
  std::string nvm_path;
  std::vector<BasicImage*> image_list;  // slot = image index everywhere
  // [i][j], i < j: matcher of images i and j, or null. Its size stays at
  // least the slot count.
  PointsT<TwoViewMatcher*> pair_matrix;
  // The viewer's selection: the current pair (first < second, or first ==
  // second for a photo matched with itself), the current photo and the
  // current model. Step operations keep them inside the lists; loaders and
  // removals may leave them beyond the end, so readers check the range.
  SelectionIndex current_pair_first;
  SelectionIndex current_pair_second;
  SelectionIndex current_image;
  int loading_image;
  SelectionIndex current_model;
  int initial_pair[2];  // chosen initial pair of the next model, -1 none

  // Keyless switches of the match records and pair discarding; the console
  // arms discard_weak_pairs (and the base's discard_low_pairs) for one
  // reconstruction.
  int match_records_off;  // 0 load when a photo is added, 1 never, 2 deferred by the model reader
  // With match_load_threads set, a model reader's record pass over more
  // photo slots than this runs on photo workers. Tests lower it.
  int match_load_pool_slots = 1000;
  int discard_weak_pairs;
  // Blocked matching's boundary slot: above 0, only pairs (k, j) with
  // k < block_boundary <= j are scheduled. -1 while no blocked match runs.
  int block_boundary = -1;

  // Null in batch runs; set by the view layer.
  static NViewMatcherViewHooks* __ViewHooks;

  // Takes the workspace data lock for a scope; nothing without a view.
  class DataLock {
   public:
    explicit DataLock(const NViewMatcher* workspace);
    explicit DataLock(GLContext* context);
    ~DataLock();
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;

   private:
    GLContext* context_;
  };

  NViewMatcher();
  ~NViewMatcher();
  NViewMatcher(const NViewMatcher&) = delete;
  NViewMatcher& operator=(const NViewMatcher&) = delete;

  // ---- Workspace (NViewMatcherWorkspace.cpp)
  // Back to the constructed state, keeping the placeholder photos, matcher
  // [0][1] and model 0. Takes the data lock.
  void ResetNViewMatch();
  // Removes a model, or empties it when it is the only one; the current
  // model index keeps naming the same model. Takes the data lock.
  int DeleteModelNV(int index);
  void DeleteCurrentModel(int keep_only);
  void DeleteAllModelNV();
  void DeleteRedundantModels();
  void SortModelNV();
  void RestoreFrameOrder();
  // A new empty model appended to model_list.
  ModelNV* NewModelNV();
  ModelNV* GetCurrentModel() { return model_list[current_model]; }

  int getMaxTrack();
  int getMaxIMatch();
  int getMaxPoint();
  int getMaxFeature();
  int getFeatureSizeMB(int n);
  int getMatchSizeMB();

  void ReleaseFeatureData();
  void ReleaseDescriptorData();
  void ReleaseMatches();
  void ReleaseUsedMatch(ModelNV* model);

  // Matcher of images i and j in either order; null when none.
  TwoViewMatcher* GetMatcher(int i, int j) const;
  // Deletes a matcher and nulls its entry.
  void DeleteMatcher(int i, int j);
  // Grows pair_matrix to at least n rows.
  void EnsurePairMatrixSize(int n);
  int image_count() const { return static_cast<int>(image_list.size()); }

  // Model bookkeeping shared with the multi-model code.
  // Recounts image_model_count; returns the number of slots some model holds.
  int GetModeldImageMask();
  int GetMatchedImageCount();
  int GetExclusiveFrameCount(ModelNV* model);

  // Shared calibration of the workspace's photos.
  void SetCalibrationString(const char* text);
  void SetGlobalCalibrationT();
  // Does nothing: each camera keeps its own intrinsics unless a shared
  // calibration is set.
  void ApplyMedianIntrincis() {}

  // ---- Bundle adjustment (NViewMatcherBundle.cpp)
  // The binding that gives the solver; null means global_lib_zrk.
  LibZerkSolver* zrk_library = nullptr;
  void SetAllExistingCamerasConstant(int on);
  // Adjusts the current model when the view shows it alone, else every model.
  void RunBundleAdjustmentNV(int thorough, int mode, int common, int fixed);
  void SetGlobalCalibration(const char* text);
  // Switches the distortion convention, converting every k1, and re-adjusts.
  void ChangeDistortionType();
  void ReserveGraphicStorage(int cameras, int points, int projections);
  void RegularizeRotation();

  // ---- Drawing (views/paint/NViewMatcherGL*.cpp), paint thread inside a
  // frame (PaintFrame::Current) under the data lock.
  int sparse_paint_options[5] = {0, -1, -1, 0, -1};
  void glPaintPoint3DNV();
  void glPaintDensePoint3D(int show_cameras);
  void glPaintCurrentImage(int show_features);
  // 1 when a control point was placed.
  int glSelectPoint2D(int& pick_mode);
  void glPaintPutativeMatch();
  void glPaintMatch2D();
  void glPaintMatch3D();
  void glPaintSceneINFO(int show_features, int tab_held);
  void glPaintMatchMatrix(int colour_mode, int all_photos);
  void glPaintGlobalPosition();
  // Verifies the current pair again over a sweep of focal-length ratios
  // (kind 2: photo 2's, 3: both, other: photo 1's), one step after another;
  // each step changes the matcher under the data lock, asks for a repaint
  // and calls step_done (the caller's pause). A task: stops on a user break.
  void AnimateFocalLengths(int kind, const std::function<void()>& step_done);

  // ---- View state
  // Attaches the window's context (views/NViewMatcherGL.cpp) to the
  // workspace and every photo; a view keeps to the current model.
  void SetGLData(GLContext* gl);
  // Forgets the photos' GL names after the context was replaced.
  void ResetGL();
  int SignalPaintScene();

  // ---- Thumbnail layouts of the match graph (views/math/NViewMatcherLayouts.cpp;
  // the layouts themselves are in ForestLayout.h and ClusterLayouts.h)
  void FindLayoutOfMST(std::vector<BasicImage*>& photos, Points<int>& grid);
  void FindLayoutOfMST(int a, int b, int d, Points<int>& grid) const;
  void GetSubdivisionLayout(std::vector<int>& labels, std::vector<BasicImage*>& photos, Points<int>& grid,
                            std::vector<int>& column_starts);
  void GetSubdivisionXLayout(const std::vector<int>& labels, std::vector<BasicImage*>& photos, Points<int>& grid);
  void GetPairGroupLayout(const std::vector<int>& first, const std::vector<int>& second,
                          std::vector<BasicImage*>& photos, Points<int>& grid);
  void FindSpecialImagePairs(std::vector<BasicImage*>& photos, Points<int>& grid, const char* keyword);
  // Drops young tracks with a bad observation: n = 1 two-view tracks, n = 2
  // up to three views, and so on; the current model or every model.
  void FilterErrorPoints(int n);

  // ---- Viewer selection (NViewMatcherSelection.cpp)
  // No step takes a lock: each field is written whole and painters tolerate
  // a value one step old. GetCurrentMatcher is the exception (below).
  //
  // The pair becomes the old current photo and image, in ascending order;
  // nothing when image is out of range or already current.
  void SetCurrentImage(int image);
  // The current pair's matcher, never null: created on demand and loaded
  // from the first photo's match file when both photos are real. Takes the
  // data lock, so the paint thread and a command never create the same
  // matcher twice, and the pair matrix never grows under a painter.
  TwoViewMatcher* GetCurrentMatcher();
  // Pairs column by column: (0,1), (0,2), (1,2), (0,3) ...; in hilight mode 2
  // only pairs whose photos both belong to a model, searched for at most 2n
  // steps.
  void SwitchToNextMatcher();
  void SwitchToPrevMatcher();
  // The next or previous photo (the current model's cameras in camera order
  // when the view keeps to one model); the pair becomes old and new photo.
  void SwitchPhotoNext();
  void SwitchPhotoPrev();
  void SwitchToNextModelNV();
  void SwitchToPrevModelNV();
  // Moves current_model to a model that holds the current photo.
  void FindCurrentModelNV();
  // Pairs the current photo with the photo it shares most F-inliers with.
  void SeekBestMatcher();
  // k1, k2 of the current photo's camera in the current model; 1 when either
  // is non-zero, 0 (k untouched) when the model does not hold the photo.
  int GetCurrentImageDistortion(double k[2]);
  // D R^T D with D = diag(1, -1, -1) of the current photo's camera; 1 when
  // the current model holds the photo.
  int GetCurrentCameraMatrixT(double R[3][3]);
  void PrintCurrentCameraInfo();
  // Appends the photos linked to the current photo (and, in hilight mode 2,
  // to the other photo of the pair); out is not cleared.
  void GetCurrentImageLinks(std::vector<int>& out);
  // Matches and verifies the current pair again, from its stored putative
  // matches when it holds none; nothing when either photo lacks features
  // or is a placeholder.
  void ComputeUpdate();

  // ---- Image list (NViewMatcherImageList.cpp)
  // The slot of the photo, or -1 when CanTakePhoto refuses it.
  int AddNewImage(const char* path, const char* feature_path, int defer);
  // 1 when the photo file at path may join the workspace. Otherwise 0 and a
  // line naming it, saying that it `outcome` ("is left out") and why: an
  // ERROR for a file name that model files and image lists cannot write so
  // that it reads back (it holds '"', '\' or white space other than a
  // blank: the readers take '"' for a blank and '\' for '/'; the folders
  // around it do not count, as the files name their photos relative to
  // themselves) or that begins with '?' or '*' (the marks of placeholders
  // and camera-only photos); a WARNING for a photo whose feature and match
  // files are a loaded photo's (the same folder and title under another
  // extension or case), or another photo's of the load under way
  // (one_title_photos).
  int CanTakePhoto(const char* path, const char* outcome);
  // Photos of one folder and title, so of one feature file and one match
  // file, that the load under way names (canonical paths), keyed by that
  // path without its extension. Which of them made the files on disk cannot
  // be told from the files, so CanTakePhoto leaves all of them out, saying
  // so once for each (told).
  struct OneTitleGroup {
    std::vector<std::string> photos;
    std::vector<std::string> told;
  };
  std::map<std::string, OneTitleGroup> one_title_photos;
  // Marks the photos of one title among the photo files a load names
  // (paths as the load will add them) in one_title_photos while it lives;
  // a load within a load adds its own. Task thread.
  class OneTitleScope {
   public:
    OneTitleScope(NViewMatcher& workspace, const std::vector<std::string>& paths);
    ~OneTitleScope();
    OneTitleScope(const OneTitleScope&) = delete;
    OneTitleScope& operator=(const OneTitleScope&) = delete;

   private:
    NViewMatcher& workspace_;
    std::map<std::string, OneTitleGroup> outer_;
  };
  // The slot of a loaded photo of files of its own (not camera-only) whose
  // folder and title are `base` (a photo file's real path without its
  // extension), so whose feature and match files it would share; -1 when
  // none.
  int FindImageSharingFiles(const std::string& base);
  void SetImageSIFT(int slot, const char* path, const char* feature_path, int defer);
  int AddMultiplePhoto(const std::vector<std::string>& paths, int defer);
  int AddPhotoPath(int defer);
  int AddNullImage(const char* name, double focal);
  // Makes an empty slot a camera-only photo as AddNullImage does, in place,
  // for readers whose slot order means something (a Bundler file's cameras).
  void SetNullImage(int slot, const char* name, double focal);
  int FindImageByTitle(const char* title);
  int FindImageByPartialTitle(const char* text);
  // Both take a path as it is on disk (relative ones count from the working
  // directory): a word read from a file is converted by its reader first.
  int FindImageByPath(const char* path);
  int FindImageByRelativePath(const char* path);
  int GetValidImageNum();
  // Empties a slot (all_models) or takes the photo out of one model; the
  // slot itself stays. Takes the data lock. 1 when the photo went.
  int RemoveImage(int slot, int all_models, int model);
  void DeletePhotoNotUsed(const std::vector<int>& used);
  void RemoveIsolateImages();
  void RemoveMatchImages();
  void RemoveUnmatchImages();
  // The current model's selected cameras, or the current photo, out of the
  // workspace (all_models) or out of that model; the log says what went.
  // Returns the number of photos that went.
  int DeleteSelectedPhoto(int all_models, int use_selection);
  void LoadDelayedPixels();
  // Takes the data lock once per photo.
  void UpdatePhotoThumbnails();
  // Paint thread only, inside its frame (it holds the data lock).
  void FinishFrame();
  void GetNVImageList(std::vector<BasicImage*>& out);
  void GetFullImageList(std::vector<std::string>& out);
  // The same photos named as on disk, blanks kept: the form AddMultiplePhoto
  // and blocked matching take back.
  void GetPhotoFileList(std::vector<std::string>& out);
  void GetNarrowViewImageList(std::vector<BasicImage*>& out);
  int FindVirtualProjections(int a, int b, int v, Points<double>& image_points,
                             Points<double>& model_points);
  int FindNextVirtualImage(ModelNV* model, int& image, Points<double>& image_points,
                           Points<double>& model_points);
  TwoViewMatcher* GetVirtualMatcher();
  // The strongest photo outside the model linked to both i and j, or -1.
  int FindWeakLinkTriplet(ModelNV* model, int i, int j, int& score, int flag);
  int FindWeakLinkTriplet(int i, int j, int flag);

  // Slot states read from the title: empty = emptied, '?' = placeholder,
  // '*' = virtual photo. Valid: neither empty nor '?'.
  static int IsSlotFree(const BasicImage* photo);
  static int IsValidPhoto(const BasicImage* photo);

  // ---- Model store, workspace side (NViewMatcherModelStore.cpp)
  void SetColorModelNV(int target, const unsigned char* rgb);
  void UpdateTrackColor(int force, int second);

  // ---- Match records (modelio/NViewMatcherMatchRecords.cpp)
  // Loads the slot's pair records from its match file in file order. With
  // partners given, pairs with a later slot whose entry is 0 are left to
  // that slot's own load, so that concurrent loads of different photos never
  // write the same matrix entry. Safe to call on several threads at once
  // for different slots while nothing else changes the workspace.
  int LoadMatchRecord(int image, int defer, int* partners);
  void DiscardFeatureMatches();
  void ComputeGuidedMatchNV();

  // ---- Scheduling, statistics and geo-reference (modelio/)
  void EstimateSpatialExtent();
  void MarkTopImageMatches();
  void AdjustModelOrientation();
  void PrintModelInfoAll(int flag);
  // Rebuilds the forest when forced or when the valid photo count changed.
  void UpdateSpaningForest(int force);
  int GetCrossMatchNum(int c);
  void PrintPairMatchInfo();
  // The match-graph link: NF >= m, NF != 0, and NF >= 3m or NH >= m or
  // NH2 - 5 >= m, with m = param_pair_inlier_num_min.
  static int IsLinkedPair(const TwoViewMatcher* pair, int min_inliers);
  // Marks the top matches, then appends one link per linked pair (only the
  // marked ones while top_match_count is set).
  void GetPairMatchLinks(std::vector<MaximumSpanningForest::Link>& links);
  // Histogram rows for offline analysis: 1 feature indices of verified
  // matches, 2 scale ratios of verified pairs.
  void PrintSomeStatistics(int type);
  void ExperimentMatch() {}

  // ---- Model files and image lists (modelio/NViewMatcherNVM.cpp,
  // NViewMatcherLoad.cpp, NViewMatcherBundler.cpp)
  int nvm_model_limit = 0;  // the NVM reader stops once this many models exist; 0 none
  // 1 when the last AddNVMatch read a damaged model file and kept only what
  // came before the damage.
  int last_file_damaged = 0;
  // 1 when the last SaveNVMatch could not write its file (not when it had
  // nothing to write).
  int last_save_failed = 0;
  // Writes models as an NVM file beside the target, renamed over it. Mode 0
  // every model, 1 the current one, 2 its cameras only, negative only the
  // photos outside every model. 1 when written, 0 with an error logged; a
  // file that would hold no model and no photo is not written.
  int SaveNVMatch(const char* path, int mode);
  // One file per model that holds a track, and one of the photos outside
  // them when there are any.
  int SaveMultiNVMatch(const char* path);
  // 1 when a SaveNVMatch of this mode would write a model or a photo;
  // otherwise an ERROR line naming the file, and 0.
  int CheckNVMSave(const char* path, int mode) const;
  // Reads an NVM, image list, photo or Bundler file into the workspace.
  // Changes the working directory to the file's folder.
  void AddNVMatch(const char* path);
  // Mode 0 adds the file; any other mode replaces models and photos.
  void LoadNVMatch(const char* path, int mode);
  // Removes every photo that the model file or image list does not name.
  // `keep_unless_named`: a file that names none of the photos deletes
  // nothing (the user's pruning); a replacing load passes 0.
  void DeletePhotoNotUsed(const char* path, int keep_unless_named = 0);
  int SaveImageList(const char* path, int current_model_only);
  int SaveBundlerOut(const char* path);
  // The NVM branch of AddNVMatch: -1 when the file was not read (wrong
  // magic, unsupported, or damaged before its first camera; the workspace is
  // unchanged), else 1 (2 for a damaged file) with the photos loaded added to
  // `loaded`. A damaged file gives the models, cameras and points read before
  // the damage.
  int ReadNVMFile(std::istream& in, const char* nvm_path, int& loaded);
  // 1 when the file is an NVM file that gives something to load (what comes
  // before a damage counts); else 0 and says what is wrong.
  static int CheckNVMFile(const char* path);
  // 1 when the file is an NVM file that the reader would call damaged,
  // with the reader's ERROR lines saying where; else 0, silently.
  static int NVMFileDamaged(const char* path);


  // ---- Dense runs (modelio/NViewMatcherDense.cpp)
  // export_mode 0 uses the folders as exported, 1 exports for CMVS/PMVS, 2
  // exports CMP-MVS folders only; tool_mode 0 runs all three programs, 1
  // leaves pmvs.sh as a batch file. Saves the model file again when some
  // model got dense points. Returns 1 when some model did what was asked
  // and the run was not cancelled. `exported_as` names the model file whose
  // dense folders the programs work in, when another than nvm_path (a
  // model saved under a new name reusing its input's export).
  int ComputeDensePMVS(const char* nvm_path, int export_mode, int tool_mode, int all_models,
                       const char* exported_as = nullptr);
  // Reads the results of an earlier run from "<model>.nvm.cmvs/workspace.txt".
  void ReloadDenseReconstruction(const char* path);
  // Takes the data lock.
  void DelectSelectedDensePoints();
  // Runs a user tool with the model file's names put into its words; its
  // output goes to temp.log in the program folder and then to the log.
  void RunExternalTool(const char* command_template);

  // ---- Missing-match scheduling (modelio/NViewMatcherMissingMatch.cpp)
  // Task thread only. Pair lists are two parallel lists with first[k] <
  // second[k]. Every run that matches or verifies ends by waiting for the
  // match-record writer.
  // Features, putative matching and verification of the pairs still
  // missing (pair_list null or empty) or of a pair-list file. Mode 0 normal,
  // 2 update (re-match verified pairs of big photos), other values match
  // every listed pair. Returns the pairs matched or, when none, the pairs
  // verified; a user break during detection lists no pair.
  int ComputeMissingMatch(const char* pair_list, int mode);
  // Features for every real photo without them; returns the photos that
  // got features.
  int ComputeMissingFeature();
  int ComputeMissingP(const char* pair_list, int mode);
  // Appends the pairs to match; the sequence settings (match_range_a and
  // match_range_b) serve one build and are reset by it.
  int GetMissingMatchList(std::vector<int>& first, std::vector<int>& second, int mode);
  // Pairs of a pair-list file, paths relative to its folder; 0 when it
  // cannot be read.
  int LoadMatchList(const char* path, std::vector<int>& first, std::vector<int>& second);
  // Removes repeated pairs, keeping the first of each and the order.
  void FilterMatchList(std::vector<int>& first, std::vector<int>& second);
  // Verifies every pair with more than 24 putative matches and NF 0;
  // returns their number (those left by a user break are not counted).
  int ComputeMissingFE();
  // Verifies again every pair with more than 24 putative matches.
  void ComputeUpdateFE(int accept_worst);

  // ---- Batch pipeline (modelio/NViewMatcherBatch.cpp)
  // The whole sfm run on this workspace (task thread, inside the caller's
  // task). Returns 1 when the run did what it was asked, 0 when it failed
  // (the reason is logged); user breaks are left to the caller to see.
  int ExcecuteSFM(const char* options, const char* input, const char* output, const char* user_data);
  int ExcecuteSFM(const BatchOptions& options);
  // Appends the slots whose path (without extension) contains the pattern;
  // returns the slot count.
  int FindImageList(std::vector<int>& list, const char* pattern);

  // ---- Initial pair (NViewMatcherInitialPair.cpp)
  // Starts a model from the chosen or the best pair not excluded by used
  // (one entry per image, non-zero excludes); a pair that gives no model
  // gives way to the next best one. used is left as it is. 1 with an
  // adjusted two-camera model, 0 when none could be started.
  int InitializeModelNV(ModelNV* model, const std::vector<int>& used);
  // Best pair (i < j) of images not excluded by used; pairs listed in
  // failed (as (i, j), i < j) are passed over.
  int FindBestTwo(const std::vector<int>& used, int& i, int& j, int need_exif,
                  const std::vector<std::pair<int, int>>* failed = nullptr);
  int GetTripletScore(int i, int j);
  void SetInitializingPair();

  // ---- Expansion (NViewMatcherExpand.cpp)
  // image -1: adds images until none can be added or the user breaks (the
  // flag is polled once per photo); image >= 0: tries that image only.
  void ExpandModelNV(ModelNV* model, int full_adjust, int image);
  // The last photo an expansion tried, the correspondences with the model's
  // points it had and whether the model took it; image -1 before any. The
  // one-photo resume says from it why no photo was added.
  struct ExpansionStep {
    int image = -1;
    int points = 0;
    int added = 0;
  };
  ExpansionStep last_expansion_step;
  // Feeds the matches of the model's camera pairs into tracks, filters and
  // adjusts; a null model is the current one (NViewMatcherHarvest.cpp).
  void HarvestPointX(ModelNV* model, int structure_only);
  bool GenerateTripletModel(int triplet[3], ModelNV& model, int full_adjust, int unused);

  // ---- Drivers (NViewMatcherDrivers.cpp), task thread only. A break set
  // before a resume starts still lets its models try one photo: that is how
  // a resume adds a single one.
  void RunFullReconstruction();
  void ResumeReconstruction();
  void ResumeMultiReconstruction();
  int ExpandMultiModelNV2(int full_adjust, int check_reuse);
  void StartNewModelNV(int full_adjust);
  int PrepareReconstructionNV(int full);
  int PrepareNewModelNV();
  int ShouldLookForMoreModel();
  void UpdateReconstructionCount();
  void ResetReconstructionCounts();

  // ---- Multiple models (engine/NViewMatcherMerge.cpp)
  int GetMaxImageShare(ModelNV* model, int image);
  // Robust similarity from model j into model i; its inlier count, 0 when
  // the models cannot be aligned.
  int ComputeModelAlignment(int i, int j, ModelTransform& transform);
  // Merges the best-aligned model pair, once or until none is strong enough.
  void MergeModelNV(int once);

  // ---- Control points (modelio/NViewMatcherControlPoints.cpp)
  // 1 when the file was written; nothing is written without control points.
  int SaveControlPoints(const char* path);
  // A ".gcp", camera-position or ".gcpx" file. A damaged file, or one with a
  // number too large to use, changes nothing and gives 0; 1 when it was read.
  int LoadControlPoints(const char* path);
  // The two halves of the load: the file's lines (0, said, when it cannot
  // be read), and what the loader makes of them.
  int ReadControlPointFile(const char* path, std::vector<std::string>& lines);
  int LoadControlPointLines(const char* path, const std::vector<std::string>& lines);
  // Whether the lines of a ".gcp" file can transform a model of the loaded
  // photos, changing nothing: 0, with an "ERROR: " line, for a file the
  // loader would refuse, one that holds no data, and one of which too few
  // lines name a loaded photo (fewer than 2 camera positions, or fewer than
  // 6 control points or no two of them on one world point).
  int CheckControlPointLines(const char* path, const std::vector<std::string>& lines);
  int MatchControlPoints(int model);
  void UpdateManualTransformation();
  const char* GetTransformTarget(int image_mode, int with_lists);
  int GetTransformSource(int image_mode, char* buffer, size_t size = 256);
  int SetTransformTarget(int image_mode, const char* line);
  void ApplyManualTransformation();

  // ---- Preemptive, subset and blocked matching (modelio/NViewMatcherPreemptive.cpp)
  // Keeps, in order, the listed pairs whose preemptive count NP reaches
  // param_preemptive_min; mode 0 computes NP only for pairs never matched.
  void ComputePreemptiveMatch(std::vector<int>& first, std::vector<int>& second, int mode);
  // Recomputes NP of the pairs chosen by which: 0 matched, 1 verified with
  // at least param_pair_inlier_num_min inliers, other every pair record.
  void ComputePreemption(int which);
  // Matches the listed photos block by block (see MatchBlockPlan.h); the
  // workspace is reset every pass and left holding the last two blocks.
  void ComputeBlockedMatch(const std::vector<std::string>& paths, int mode, int skip);
  // Per photo, a match file holding only the records of the workspace's photos.
  void SaveSubsetMatchFile();
  // Pairs with NF >= min, strongest first, equal counts in matrix order.
  void GetSortedLinks(std::vector<int>& first, std::vector<int>& second, std::vector<int>& counts, int min);

  // ---- Pairwise match export and import (modelio/NViewMatcherMatchExport.cpp)
  // Mode 0 verified matches with coordinates, 2 putative matches with
  // coordinates, other putative index lists. Returns the real photo count;
  // nothing is written with fewer than two, and 0 when the file cannot be
  // written.
  int ExportPairwiseMatches(const char* path, int mode);
  // Reads putative matches in the index-list layout into the pair records
  // and the match files; paths are relative to the file's folder. Returns
  // the pairs imported; a damaged record ends the reading, the pairs before
  // it stay imported.
  int ImportPairwisePMatch(const char* path);
  // The current pair as a two-camera model file.
  void SaveTwoViewMatch(const char* path);
  void SaveTemporaryCommand(const char* path);
  void WritePhotoINFO(const char* path);

  // ---- Weak links, cut masks and triplets (modelio/NViewMatcherWeakLinks.cpp)
  // Inliers of p1 = (X, Y) confirmed through a third photo's pairs p2 (with
  // X) and p3 (with Y): by either feature, or by both when both is set.
  int GetTripletMatch(TwoViewMatcher* p1, TwoViewMatcher* p2, TwoViewMatcher* p3, int both);
  // Photos outside the current model poorly confirmed by their strongest
  // model pair: logged and written as a script (null path: "triplets.cmd").
  void FindAllWeakTriplets(const char* path);
  // Connected components of the verified pairs, largest first. mask gets a
  // cluster per slot, sizes the photo count per cluster; returns the count.
  int GetCutMaskGreedy(std::vector<int>& mask, std::vector<int>& sizes);
  int GetCutMaskNew(std::vector<int>& mask, std::vector<int>& sizes, int largest);
  int GetCutMaskParent(std::vector<int>& mask, std::vector<int>& sizes, int largest);
  int GetCutMaskMST(std::vector<int>& mask, std::vector<int>& sizes, int unused);
  void FindWeakLinksT(std::vector<int>& first, std::vector<int>& second);

 private:
  // Adds n to loaded_match_records without losing concurrent additions.
  void AddLoadedMatchRecords(int n);
  // Empties a photo record and clears its matchers (RemoveImage, all models).
  void ClearPhotoSlot(int slot);
  static void ClearMatcher(TwoViewMatcher* matcher);
  // Bytes held by one matcher, as the memory estimates count it.
  static long long MatcherBytes(const TwoViewMatcher* matcher);
  int NewSlotFromPaths(const char* path, const char* feature_path, int defer);
  // The steps after a pair gave its two-camera model: the first adjustment
  // and its check. 1 started, 0 the adjustment could not run, -1 the model
  // ran away and was discarded (emptied and sized again for the next pair).
  int StartFromPair(ModelNV* model, int i, int j);

};

#endif  // KORV_ENGINE_NVIEWMATCHER_H_
