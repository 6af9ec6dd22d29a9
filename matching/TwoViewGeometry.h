// The verification result of one photo pair, as match files store it. The
// field order is the order of the stored geometry block.
#ifndef KORV_MATCHING_TWOVIEWGEOMETRY_H_
#define KORV_MATCHING_TWOVIEWGEOMETRY_H_

class TwoViewGeometry {
 public:
  // Inliers of F: 0 not verified yet, -1 verification failed, n > 0 inliers.
  int NF = 0;
  // Inliers with a triangulated point; always the first NE inlier pairs.
  int NE = 0;
  // Putative matches fitting H within the small threshold.
  int NH = 0;
  // RANSAC inliers of H at the large threshold.
  int NH2 = 0;
  // Fundamental matrix in pixels, x2^T F x1 = 0, scaled so F[2][2] = 1.
  float F[3][3] = {};
  // Camera 1 is [I|0], camera 2 [R|T] in focal-normalised coordinates.
  float R[3][3] = {};
  float T[3] = {};
  // Focal lengths in pixels used for photo 1 and photo 2.
  float F1 = 0;
  float F2 = 0;
  // Photo-1 pixels to photo-2 pixels.
  float H[3][3] = {};
  // Mean squared reprojection error of the reconstructed inliers, pixels^2;
  // 100 means unset.
  float GE = 100;
  // Mean triangulation angle of the reconstructed inliers, degrees.
  float AA = 0;

  // Clears the counts and scalars; the matrices keep their values, since
  // their counts say they carry no meaning.
  void ResetGeometry() {
    NF = NE = NH = NH2 = 0;
    F1 = F2 = AA = 0;
    GE = 100;
  }
};

#endif  // KORV_MATCHING_TWOVIEWGEOMETRY_H_
