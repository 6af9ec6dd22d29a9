// ---- pending: owned elsewhere
// The photo worker pool, declared here until its own header is merged; once
// that header is in the tree it is used instead.
#ifndef KORV_MODELIO_PENDINGEXPORT_H_
#define KORV_MODELIO_PENDINGEXPORT_H_

#if __has_include("matching/PhotoThread.h")
#include "matching/PhotoThread.h"
#define KORV_PENDING_PHOTOTHREAD 0
#else
#define KORV_PENDING_PHOTOTHREAD 1

class BasicImage;

class PhotoThread {
 public:
  explicit PhotoThread(int workers);
  ~PhotoThread();
  PhotoThread(const PhotoThread&) = delete;
  PhotoThread& operator=(const PhotoThread&) = delete;
  void UndistortPhotoMT(BasicImage* photo, double k, int forward, const char* output_path, int max_dimension);

 private:
  int workers_;
};
#endif

#endif  // KORV_MODELIO_PENDINGEXPORT_H_
