// The GPU feature library's interface, shared by the program's binding and by
// libbrinvex.so. The program reaches the objects only through these vtables,
// so the order of the virtual operations below is the binary contract: never
// insert, remove or reorder one, and add no virtual destructor (it would take
// a slot). Objects are deleted through their own Destroy().
#ifndef KORV_STANDINS_BRINVEX_H
#define KORV_STANDINS_BRINVEX_H

// Detector. Made by CreateNewBrinvex; used by one thread at a time (the
// binding holds the detector's context lock around every call).
class Brinvex {
 public:
  // Image coordinates are pixels of the gray image given to DetectInPixels,
  // with pixel centres at half-integers (the top-left pixel's centre is
  // (0.5, 0.5)). scale is the Gaussian sigma in pixels; orientation is in
  // radians, measured from +x towards +y (y pointing down).
  struct SiftKeypoint {
    float x, y, scale, orientation;
  };

  // Slot 1: features of the last run; 0 or less means nothing was found.
  virtual int GetKeypointCount() = 0;
  // Slot 2: copies the last run's keypoints (skipped when keys is null) and
  // 128 floats per feature, unit length and non-negative, in keypoint order.
  virtual void ReadKeypointsAndDescriptors(SiftKeypoint* keys, float* descriptors) = 0;
  // Slot 3: the next run describes these records instead of detecting.
  // flag 1: {x, y, scale, orientation}; flag -1: {x, y, width, height}, an
  // image rectangle described as one upright feature.
  virtual void SetInputKeypoints(int count, const float* records, int flag) = 0;
  // Slot 4: 2 when the detector is usable.
  virtual int PrepareGLContext() = 0;
  // Slot 5: option words, command-line style; unknown words are ignored.
  virtual void ApplyOptions(int count, char** words) = 0;
  // Slot 6: detects on height rows of width bytes, top row first
  // (format 0x1909 GL_LUMINANCE, type 0x1401 GL_UNSIGNED_BYTE); nonzero on
  // success.
  virtual int DetectInPixels(int width, int height, const void* pixels, unsigned format,
                             unsigned type) = 0;
  // Slot 7: runs again on the last image given; nonzero on success.
  virtual int DetectCurrentImage() = 0;
  // Slot 8: describes the given keypoints on the last image (flag 1);
  // results are read with ReadKeypointsAndDescriptors. Nonzero on success.
  virtual int DescribeInputKeypoints(int count, const SiftKeypoint* keys, int flag) = 0;
  // Slot 9: deletes the object.
  virtual void Destroy() = 0;
  // Slot 10: hint of the coming image size.
  virtual void ReservePyramid(int width, int height) = 0;
  // Slot 11: larger images are processed at a reduced size; keypoints are
  // still reported in the given image's pixels.
  virtual void SetMaxImageDimension(int dimension) = 0;

 protected:
  ~Brinvex() = default;
};

// Matcher. Made by CreateNewBrinvexMatch. Each call locks the object, so
// calls from several threads do not corrupt it; a Load/Match sequence still
// belongs to one caller at a time.
class BrinvexMatch {
 public:
  // Slot 1: nonzero when the matcher is usable.
  virtual int PrepareContext() = 0;
  // Slot 2: 2 or less = OpenGL, above 2 = CUDA; nothing here needs either.
  virtual void SelectDevice(int language) = 0;
  // Slot 3: maximum features per image; only the first `limit` features of
  // each loaded set take part in matching.
  virtual void SetFeatureLimit(int limit) = 0;
  // Slot 4: deletes the object.
  virtual void Destroy() = 0;
  // Slot 5: 128 bytes per feature, descriptors scaled to length about 512;
  // `which` is 0 or 1. The bytes are copied. The program passes flag -1.
  virtual void LoadDescriptors(int which, int count, const unsigned char* descriptors,
                               int flag) = 0;
  // Slot 6: writes at most `max` pairs (index in set 0, index in set 1), in
  // increasing index of set 0, and returns their number. A pair passes when
  // its angle acos(dot / 2^18) is below max_distance and below the second
  // best angle times max_ratio; with mutual_best the pair must also pass the
  // same test seen from set 1.
  virtual int MatchLoaded(int max, int (*out)[2], int mutual_best, float max_distance,
                          float max_ratio) = 0;
  // Slot 7: x of feature k at first_x[k * (2 + gap)], y right after it. The
  // floats are copied for the number of features loaded for `which`, so load
  // the descriptors first.
  virtual void LoadLocations(int which, const float* first_x, int gap) = 0;
  // Slot 8: as MatchLoaded, counting a pair only when H (row-major, set 0 to
  // set 1, divided by the third component) maps it within h_distance on both
  // axes and its Sampson distance to F (x1^T F x0 = 0) is at most f_distance
  // (squared pixels). A null H or F leaves out that test.
  virtual int MatchLoadedGuided(int max, int (*out)[2], float H[3][3], float F[3][3],
                                float max_distance, float max_ratio, float h_distance,
                                float f_distance, int mutual_best) = 0;

 protected:
  ~BrinvexMatch() = default;
};

// Client of a detection server in both roles; Destroy through the detector
// role deletes the whole object.
class RemoteBrinvex : public Brinvex, public BrinvexMatch {
 protected:
  ~RemoteBrinvex() = default;
};

// Factories, looked up with dlsym under these names.
extern "C" {
typedef Brinvex* (*CreateNewBrinvexFn)(int);
typedef BrinvexMatch* (*CreateNewBrinvexMatchFn)(int max_features);
typedef RemoteBrinvex* (*CreateRemoteBrinvexFn)(int port, const char* server);
}

#endif  // KORV_STANDINS_BRINVEX_H
