/*
 * Runs photo tasks: JPEG output of a radially undistorted photo, delayed pixel loading and
 * match-record loading. They run on a pool of pthread workers sharing one mutex-guarded deque, or
 * on the caller when there are fewer than two workers or none started. Each wrapper fills a zeroed
 * PhotoTaskData and hands it to Queue, which either calls RunTask at once or appends through
 * AddPhotoTask. A worker takes up to two tasks per lock, runs them unlocked and adds them to
 * done_count. The destructor sets quit and joins the started workers, which first drain the queue
 * unless the terminate flag is set.
 */
#include "matching/PhotoThread.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"
#include "geometry/VisionUtil.h"

namespace {

// Seconds between worker 0's speed reports.
const int kReportPeriod = 600;

// A monotonic clock keeps the report period unaffected by changes of the wall clock.
int MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int(now.tv_sec);
}

// Returns 1 only for a photo with a title that is neither empty nor starts with '?' or '*'.
int IsRealPhoto(const BasicImage* photo) {
  return photo != nullptr && photo->title != nullptr && photo->title[0] != 0 && photo->title[0] != '?' &&
         photo->title[0] != '*';
}

// Copies a file in 1024-byte blocks, beside the target first and then
// renamed over it, so a failed copy never leaves half a photo.
int CopyFileBlocks(const char* from, const char* to) {
  FILE* in = std::fopen(from, "rb");
  if (in == nullptr) return 0;
  const std::string temp = GlobalUtil::TempNameBeside(to);
  FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return 0;
  }
  char block[1024];
  size_t got;
  int ok = 1;
  while ((got = std::fread(block, 1, sizeof(block), in)) > 0) {
    if (std::fwrite(block, 1, got, out) != got) {
      ok = 0;
      break;
    }
  }
  // A read error ends the loop just as end of file does, so ferror tells the two apart.
  if (std::ferror(in)) ok = 0;
  std::fclose(in);
  // Closing the output flushes its buffer, so a failed close means the copy may be incomplete.
  if (std::fclose(out) != 0) ok = 0;
  if (ok) GlobalUtil::KeepReplacedMode(to, temp.c_str());
  if (ok && GlobalUtil::RenameOver(temp.c_str(), to) != 0) ok = 0;
  // On any failure only the temporary file is removed and the target keeps its old contents.
  if (!ok) std::remove(temp.c_str());
  return ok;
}

}  // namespace

// started_ counts only the threads that launched and indexes them without gaps, so the destructor
// joins exactly those.
PhotoThread::PhotoThread(int n)
    : worker_count(n), threads(nullptr), quit(0), next_worker(0), done_count(0), started_(0) {
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&work_signal, nullptr);
  pthread_cond_init(&idle_signal, nullptr);
  if (n < 2) return;
  threads = new pthread_t[n];
  for (int i = 0; i < n; ++i) {
    if (pthread_create(&threads[started_], nullptr, PhotoThreadProc, this) == 0) ++started_;
  }
  GlobalTasks::GlobalPrintFormated("NOTE: using %d threads...\r\n", n);
}

// quit is set under the mutex and broadcast so that every waiting worker sees it; awake workers
// still empty the queue before they leave.
PhotoThread::~PhotoThread() {
  if (worker_count >= 2) {
    pthread_mutex_lock(&mutex);
    quit = 1;
    pthread_cond_broadcast(&work_signal);
    pthread_mutex_unlock(&mutex);
    for (int i = 0; i < started_; ++i) pthread_join(threads[i], nullptr);
    delete[] threads;
  }
  pthread_cond_destroy(&work_signal);
  pthread_cond_destroy(&idle_signal);
  pthread_mutex_destroy(&mutex);
}

// One worker is woken; a worker that leaves tasks behind wakes the next one.
void PhotoThread::AddPhotoTask(PhotoTaskData& task) {
  pthread_mutex_lock(&mutex);
  tasks.push_back(task);
  pthread_cond_signal(&work_signal);
  pthread_mutex_unlock(&mutex);
}

void PhotoThread::Queue(PhotoTaskData& task) {
  // Without workers (or when none could start) the caller does the work.
  if (worker_count < 2 || started_ == 0) {
    RunTask(0, task);
  } else {
    AddPhotoTask(task);
  }
}

void PhotoThread::UndistortPhotoMT(BasicImage* photo, double k, int forward, const char* output_path,
                                   int max_dimension) {
  PhotoTaskData task;
  // Zeroing the whole struct leaves the unused union member and the path buffer defined.
  std::memset(&task, 0, sizeof(task));
  task.type = forward ? 2 : 1;
  task.target = photo;
  task.value = max_dimension;
  task.coefficient = k;
  // The path and its terminator must fit the buffer, so a length of 4096 or more is refused and
  // nothing is queued.
  if (output_path == nullptr || std::strlen(output_path) >= sizeof(task.output_path)) {
    GlobalTasks::GlobalPrintFormated("ERROR: output path too long for undistorted photo\r\n");
    return;
  }
  std::strcpy(task.output_path, output_path);
  Queue(task);
}

void PhotoThread::LoadMatchRecords(NViewMatcher* workspace, int photo_index, int* selection) {
  PhotoTaskData task;
  std::memset(&task, 0, sizeof(task));
  task.type = 3;
  task.target = workspace;
  task.value = photo_index;
  task.selection = selection;
  Queue(task);
}

void PhotoThread::LoadPixelData(BasicImage* photo) {
  PhotoTaskData task;
  std::memset(&task, 0, sizeof(task));
  task.type = 0;
  task.target = photo;
  Queue(task);
}

// The worker number appears only in the message of types 1 and 2; a missing target makes types 0
// and 3 do nothing.
void PhotoThread::RunTask(int worker, PhotoTaskData& task) {
  switch (task.type) {
    case 0:
      if (task.target) static_cast<BasicImage*>(task.target)->UpdateVisualData();
      break;
    case 1:
    case 2: {
      BasicImage* photo = static_cast<BasicImage*>(task.target);
      const long t0 = _clock();
      UndistortPhoto(photo, task.coefficient, task.type == 2, task.output_path, task.value);
      if (photo != nullptr) {
        GlobalTasks::GlobalPrintFormated("#%02d: %s -> %s, %.3f sec\r\n", worker, photo->getShortName(),
                                         GlobalUtil::GetFileName(task.output_path),
                                         double(float(_clock() - t0) / 1000000.0f));
      }
      break;
    }
    case 3:
      if (task.target) static_cast<NViewMatcher*>(task.target)->LoadMatchRecord(task.value, 1, task.selection);
      break;
    default:
      break;
  }
}

int PhotoThread::UndistortPhoto(BasicImage* photo, double k, int forward, const char* output_path,
                                int max_dimension) {
  if (!IsRealPhoto(photo) || output_path == nullptr) return 0;
  const int W = photo->PhotoINFO::width, H = photo->PhotoINFO::height;
  const int L = W > H ? W : H;
  const char* ext = photo->extension ? photo->extension : "";
  char full[BasicImage::kPathMax];
  // The file is copied unchanged when there is no distortion, the extension is empty, starts with
  // '*' or is "jpg", and no shrinking is asked for. A 4000x3000 photo with max_dimension 4000 or 0
  // is copied; with 2000 it is resampled.
  if (k == 0 && (ext[0] == 0 || ext[0] == '*' || std::strcmp(ext, "jpg") == 0) &&
      (max_dimension < 1 || max_dimension >= L)) {
    if (!photo->GetFullPhotoPath(full) || !CopyFileBlocks(full, output_path)) {
      GlobalTasks::GlobalPrintFormated("ERROR: unable to copy %s to %s\r\n", photo->getShortName(), output_path);
      return 0;
    }
    return 1;
  }

  // Pinned, the pixels are neither released nor reloaded by other threads
  // while they are sampled here.
  unsigned char was_pinned;
  int usable;
  // Decoded first with no lock held, so a painter of the photo never waits
  // on the decode.
  photo->ReadPixelDataAhead();
  {
    BasicImage::PhotoLock lock(*photo);
    was_pinned = photo->pinned;
    // Only 24-bit pixel data can be sampled; the photo is pinned only when it is usable, and its
    // old pin state is kept to restore later.
    usable = photo->GetPixelData() != nullptr && photo->BitmapRGBI::bits == 24;
    if (usable) photo->pinned = 1;
  }
  if (!usable) {
    GlobalTasks::GlobalPrintFormated("ERROR: no pixels of %s to undistort\r\n", photo->getShortName());
    return 0;
  }

  // s maps output pixels to source pixels. For W 4000, H 3000 and max_dimension 2000: L 4000, s 2,
  // Wo 2000, Ho 1500.
  const float cx = 0.5f * float(W), cy = 0.5f * float(H);
  float s = 1.0f;
  int Wo = W, Ho = H;
  if (max_dimension > 0 && max_dimension < L) {
    s = float(L) / float(max_dimension);
    Wo = int(float(W) / s);
    Ho = int(float(H) / s);
  }
  const float cxo = 0.5f * float(Wo), cyo = 0.5f * float(Ho);
  BitmapRGBI out;
  int written = 0;
  if (out.ResizeBitmap(Wo, Ho, 24)) {
    for (int i = 0; i < Ho; ++i) {
      unsigned char* row = out.pixels + size_t(i) * size_t(Wo) * 3;
      // Pixel centres (+0.5) are measured from the output centre and scaled by s into source-pixel
      // units, with r2 in source pixels squared.
      const float y = (float(i) + 0.5f - cyo) * s;
      for (int j = 0; j < Wo; ++j) {
        const float x = (float(j) + 0.5f - cxo) * s;
        const float r2 = x * x + y * y;
        double sx, sy;
        // The forward model takes the source at r(1 + k r^2). The inverse one solves for the
        // source radius d and moves along the same ray by d/r. The centre maps to itself because r
        // of 0 would divide by zero.
        if (forward) {
          const double f = double(r2) * k + 1.0;
          sx = cx + x * f;
          sy = cy + y * f;
        } else {
          const double r = std::sqrt(double(r2));
          if (r == 0) {
            sx = cx;
            sy = cy;
          } else {
            const double d = VisionUtil::SolveInverseDistortion(r, k);
            sx = cx + x * d / r;
            sy = cy + y * d / r;
          }
        }
        photo->GetPixel(row + 3 * j, float(sx), float(sy));
      }
    }
    // The same write-beside-then-rename pattern as the file copy, so a failed write leaves the old
    // target in place.
    const std::string temp = GlobalUtil::TempNameBeside(output_path);
    written = out.SaveJPEG(temp.c_str(), 100);
    if (written) GlobalUtil::KeepReplacedMode(output_path, temp.c_str());
    written = written && GlobalUtil::RenameOver(temp.c_str(), output_path) == 0;
    if (!written) std::remove(temp.c_str());
  }
  if (!written) GlobalTasks::GlobalPrintFormated("ERROR: unable to write %s\r\n", output_path);

  {
    // Pixels are released only when this call pinned them, so a photo that was already pinned
    // keeps its data.
    BasicImage::PhotoLock lock(*photo);
    photo->pinned = was_pinned;
    if (!was_pinned) photo->ReleasePixelData();
  }
  out.ReleasePixelData();
  return written;
}

void PhotoThread::RunPhotoThread() {
  const int start = MonotonicSeconds();
  int number = -1;
  int last_remainder = 0;
  // Holds the up to two tasks taken per turn.
  PhotoTaskData* taken = new PhotoTaskData[2];
  pthread_mutex_lock(&mutex);
  for (;;) {
    while (tasks.empty() && !quit && !GlobalTasks::__TerminateFlag) pthread_cond_wait(&work_signal, &mutex);
    // Under the mutex, each worker takes its number the first time it wakes.
    if (number < 0) number = next_worker++;
    // Once the terminate flag is set, no more tasks are taken and the rest of the queue is never
    // run.
    while (!tasks.empty() && !GlobalTasks::__TerminateFlag) {
      int n = 0;
      while (n < 2 && !tasks.empty()) {
        taken[n++] = tasks.front();
        tasks.pop_front();
      }
      // Passes the wake-up on so that another sleeping worker starts on the rest while this one
      // works.
      if (!tasks.empty()) pthread_cond_signal(&work_signal);
      pthread_mutex_unlock(&mutex);
      for (int k = 0; k < n; ++k) RunTask(number, taken[k]);
      pthread_mutex_lock(&mutex);
      done_count += n;
      if (number == 0) {
        const int elapsed = MonotonicSeconds() - start;
        const int remainder = elapsed % kReportPeriod;
        // The remainder falls back when a period boundary is passed: last 598, now 3 means a
        // report. It is checked only after a batch, so quiet periods print nothing, and elapsed is
        // at least 600 whenever it divides.
        if (remainder < last_remainder) {
          GlobalTasks::GlobalPrintFormated("###: %d done at speed %.2fhz\r\n", done_count,
                                           double(float(done_count) / float(elapsed)));
        }
        last_remainder = remainder;
      }
    }
    // The signal passes the quit wake-up along to the next waiting worker before this one leaves.
    if (quit || GlobalTasks::__TerminateFlag) {
      pthread_cond_signal(&work_signal);
      pthread_cond_broadcast(&idle_signal);
      pthread_mutex_unlock(&mutex);
      break;
    }
    // Wakes anyone waiting on idle_signal each time the queue has been emptied.
    pthread_cond_broadcast(&idle_signal);
  }
  delete[] taken;
}

void* PhotoThread::PhotoThreadProc(void* pool) {
  static_cast<PhotoThread*>(pool)->RunPhotoThread();
  GetThreadLocalBuffer(nullptr, 0);
  return nullptr;
}
