// ---- pending: owned elsewhere
// The photo worker pool, declared here until its own header is merged.
#ifndef KORV_MODELIO_PENDINGEXPORT_H_
#define KORV_MODELIO_PENDINGEXPORT_H_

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

#endif  // KORV_MODELIO_PENDINGEXPORT_H_
