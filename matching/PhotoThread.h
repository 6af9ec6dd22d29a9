#ifndef KORV_MATCHING_PHOTOTHREAD_H_
#define KORV_MATCHING_PHOTOTHREAD_H_

#include <pthread.h>

#include <deque>

class BasicImage;
class NViewMatcher;

// A pool of photo workers for one step: undistorted photo output, delayed
// pixel loading and the loading of match records, two tasks a turn.
//
// States: inline (fewer than 2 workers: every task runs at once in the
// caller, as worker 0, and nothing is printed), running, quitting. Workers
// number themselves in the order they first wake up. A user break makes the
// workers stop taking tasks; what is still queued is dropped.
//
// Threads: AddPhotoTask and the wrappers are called by the owning thread;
// tasks of type 3 for different photos run in parallel.
class PhotoThread {
 public:
  struct PhotoTaskData {
    // 0 load the photo's visual data, 1 undistort with the inverse radial
    // model, 2 with the forward model, 3 load the photo's match records.
    int type;
    void* target;  // BasicImage* (types 0 to 2) or NViewMatcher* (type 3)
    // Largest output dimension (1, 2), the photo index (3), 0 (0).
    int value;
    union {
      double coefficient;  // radial k (1, 2)
      int* selection;      // partner selection (3)
    };
    char output_path[4096];  // types 1 and 2
  };

  pthread_mutex_t mutex;
  pthread_cond_t work_signal;
  pthread_cond_t idle_signal;
  int worker_count;
  pthread_t* threads;
  std::deque<PhotoTaskData> tasks;
  int quit;
  int next_worker;
  int done_count;

  // With 2 or more workers starts them and prints "NOTE: using %d threads...".
  explicit PhotoThread(int workers);
  // Lets the workers finish the queue (not after a user break) and joins them.
  ~PhotoThread();
  PhotoThread(const PhotoThread&) = delete;
  PhotoThread& operator=(const PhotoThread&) = delete;

  void AddPhotoTask(PhotoTaskData& task);
  // Each queues its task, or runs it at once without worker threads.
  void UndistortPhotoMT(BasicImage* photo, double k, int forward, const char* output_path, int max_dimension);
  void LoadMatchRecords(NViewMatcher* workspace, int photo_index, int* selection);
  void LoadPixelData(BasicImage* photo);

  static void RunTask(int worker, PhotoTaskData& task);
  // Writes the photo resampled without radial distortion (principal point
  // at the centre) as a JPEG of quality 100, at most max_dimension on its
  // larger side (< 1: full size). An undistorted "jpg" of full size is
  // copied byte for byte. Returns 1 when the output was written.
  static int UndistortPhoto(BasicImage* photo, double k, int forward, const char* output_path, int max_dimension);
  void RunPhotoThread();
  static void* PhotoThreadProc(void* pool);

 private:
  void Queue(PhotoTaskData& task);
  int started_;
};

#endif  // KORV_MATCHING_PHOTOTHREAD_H_
