#ifndef KORV_MATCHING_TWOVIEWMATCHER_H_
#define KORV_MATCHING_TWOVIEWMATCHER_H_

#include <vector>

#include "foundation/BasicImage.h"
#include "foundation/Points.h"
#include "matching/TwoViewGeometry.h"

class MatchFile;

// The matching state of one photo pair: image 1 and image 2 (not owned), the
// putative matches, the verified inliers with the pair's geometry (the base)
// and the two-view 3D points of the first NE inliers.
//
// States, told by NF: 0 not verified (new, freshly matched, discarded, or
// loaded without a record), -1 failed (no putative match or too few RANSAC
// inliers), n > 0 verified. NM and putative_matches may part: the array is
// released to save memory and read back from image 1's match file when an
// operation needs it (it is narrower than NM then). points3d is never
// stored and is rebuilt on demand by Assert3DPointData.
//
// Threads: one thread works on a matcher at a time; different matchers run
// in parallel and share only their photos, whose features they read. Match
// files are written through the match-file locks; with asynchronous writes
// the records go through SaverThread, which reads the matcher later.
//
// Rows: row 0 of every match array holds image-1 feature indices, row 1
// image-2 indices. Sources: TwoViewMatcher.cpp (object, putative and
// preemptive matching), TwoViewMatcherGuided.cpp, TwoViewMatcherStorage.cpp,
// TwoViewMatcherVerify.cpp (verification, homography, 3D points) and
// TwoViewMatcherQueries.cpp (geometric queries and printouts).
class TwoViewMatcher : public TwoViewGeometry {
 public:
  int NM;  // putative matches; 0 none computed or none found
  // Preemptive count, later the workspace's top-match mark.
  short NP;
  short reconstruction_use_count;
  Points<int> putative_matches;
  Points<int> inlier_matches;  // first NF columns; the first NE have points
  Points<double> points3d;     // NE rows of x, y, z in camera-1 coordinates
  BasicImage* image1;
  BasicImage* image2;

  TwoViewMatcher(BasicImage& first, BasicImage& second);

  // ---- Putative matching (TwoViewMatcher.cpp)

  // Matches the descriptors of the pair unless NM > 0 and force is 0, saves
  // the putative record, and marks the pair unverified (NF 0) or failed
  // (NF -1 when nothing matched). worker is the matching worker's index;
  // a negative one matches nothing.
  void ComputePMatch(int force, int worker);
  // Descriptor matching of two sets; out is 2 rows, row 0 indices of first.
  static int ComputePMatch(Points<unsigned char>& first, Points<unsigned char>& second,
                           Points<int>& out, int worker);
  // Repeated structures of a photo matched with itself: never a feature
  // with a copy within 20 pixels on both axes, at most 101 per feature.
  static int ComputeSelfPMatch(Points<unsigned char>& first, Points<unsigned char>& second,
                               FeatureData::LocationData& first_locations,
                               FeatureData::LocationData& second_locations, Points<int>& out);
  // Several candidates per feature; nothing calls it.
  static int ComputePMatchM(Points<unsigned char>& first, Points<unsigned char>& second,
                            FeatureData::LocationData& first_locations,
                            FeatureData::LocationData& second_locations, Points<int>& out);
  // Matches among the first param_siftmatch_sub features' 16-bit preemptive
  // descriptors; 0 without them. Changes nothing.
  int ComputeMatchPP();
  // Self pair: same title and same width.
  int IsSelfPair() const;

  // ---- Guided matching (TwoViewMatcherGuided.cpp)

  // Re-matches with the pair's own F and a similarity fitted to the inliers;
  // 0 when NF <= 7. The putative matches and the match files stay as they
  // were; the geometry and inliers come from the guided matches.
  int ComputeGuidedMatch();
  int ComputeGuidedMatch(float F[3][3], double S[3][3], double threshold);
  // Replaces putative_matches by the guided matches and returns their count.
  int ComputeGuidedMatchP(float F[3][3], double S[3][3], double threshold);
  // Similarity of the inliers (image 1 to image 2) and its largest residual.
  int ComputeFH(double S[3][3], double& residual);

  // ---- Match storage (TwoViewMatcherStorage.cpp)

  void LoadDefaultPMatch();
  void LoadDefaultPMatch(MatchFile* file);
  void LoadDefaultIMatch(MatchFile* file);
  // Write both photos' match files, at once when forced or when writes are
  // synchronous, else through the saver.
  void SaveDefaultPMatch(int force);
  void SaveDefaultIMatch(int force);
  // Blocks until the saver has written everything queued.
  static void FinishSavingResults();
  void DiscardMatch();
  // Drops inliers naming features beyond the loaded location rows, keeping
  // the reconstructed ones first.
  void ShrinkMatchingFeatureSet();
  void SetMatch(int n, int (*pairs)[2], int ni, int (*inliers)[2]);
  void GetInlierFeatureScales(std::vector<float>& out);

  // ---- Verification (TwoViewMatcherVerify.cpp)

  // Verifies the putative matches; writes the result only when the pair
  // was unverified (NF 0) on entry.
  void ComputeIMatch();
  void ComputeSelfIMatch();
  // Homography counts NH2 and NH and H; mode 1 also makes the homography
  // inliers the pair's inliers.
  void ComputeH(int mode);
  void UpdateNH();
  Points<double>& Assert3DPointData();
  void ComputePoint3D(Points<double>& n1, Points<double>& n2);
  void GetNormalizedImagePoints(Points<double>& n1, Points<double>& n2);
  void RemovePointsBehindCamera();
  float GetProjectionError(Points<double>& n1, Points<double>& n2);
  void GetAverageTriangulationAngle();
  int GetStablePointCount();
  void SetNormalizedFMatrix(double E[3][3]);
  void UnNormalizeFMatrix(double E[3][3], float F[3][3]);
  void GetNormalizedFMatrix(double E[3][3]);
  int ComputeNormalizedFMatrix(double E[3][3]);
  void GetNormalizedHMatrix(double (*out)[3]);

  // ---- Queries and printouts (TwoViewMatcherQueries.cpp)

  void CheckEssentialMatrix(double& epipole, double& ratio);
  int IsHomography();
  int IsPureTranslation(double bound);
  int GetEpipolarLine(int into_image2, const float x[2], double line[3]);
  int GetEpipolarPoint(int which, double e[3]);
  int VerifyFMatrix(float F[3][3]);
  int FindConflictPMatch();
  // Re-verifies with scaled focal lengths under image 1's view-context lock;
  // the scaled result stays in the matcher.
  void MatchWithFocalRatio(float ratio1, float ratio2);
  void PrintMatchInfo(int unused = 0);

  // ---- Drawing (views/paint/TwoViewMatcherGL.cpp)
  // Paint thread, inside a PaintFrame, holding the view's context lock.
  // style 0 lines across, 1 motion vectors, 2 epipolar segments; random
  // shows one feature's putative matches or one inlier; align and
  // horizontal choose the pair layout. Without both photos' feature
  // locations only the photos are drawn.
  void glPaintPutativeMatch(int style, int random, int align, int horizontal);
  void glPaintMatch2D(int style, int random, int align, int horizontal);
  // Both cameras and the first NE inliers' points, scaled by scale.
  void glPaintMatch3D(float scale, int textured, int random);

 private:
  // A photo with features and a title.
  static int IsUsable(const BasicImage* image);
  // Focal-normalised positions of the given feature indices of one photo.
  static void NormalizeIndexed(const BasicImage& image, double focal, const int* index, int n,
                               Points<double>& out);
  // Pixel positions of the given feature indices, n rows of 2.
  static void PixelsIndexed(const BasicImage& image, const int* index, int n, double* out);
  // Whether every index lies below the photo's loaded location rows.
  static int IndicesLoaded(const BasicImage& image, const int* index, int n);
  void ApplyStationaryFilter();
};

#endif  // KORV_MATCHING_TWOVIEWMATCHER_H_
