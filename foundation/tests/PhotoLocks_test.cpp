// The photos' locks under contention: a thread waiting for one busy photo
// holds up no other photo, a photo's lock does not follow its title, and
// colour sampling decodes with no view lock held. Run under ThreadSanitizer
// by `make tsan`. Where a thread must be waiting before the next step, the
// test waits until the kernel shows it asleep; deadlines only bound a
// failure.

#include "foundation/BasicImage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/ProcessServices.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a ThreadSanitizer build on a busy machine is slow, and only a
// failing test ever waits this long.
const auto kDeadline = std::chrono::seconds(60);

bool WaitUntil(const std::function<bool()>& done) {
  const auto end = Clock::now() + kDeadline;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

int ThreadId() { return int(syscall(SYS_gettid)); }

// 'S' in the thread's stat: asleep, which for the threads below means
// blocked on a mutex or a pipe.
bool Asleep(int tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A thread that records its id and whether its work has finished.
class Worker {
 public:
  explicit Worker(std::function<void()> work)
      : thread_([this, work] {
          tid_ = ThreadId();
          work();
          GetThreadLocalBuffer(nullptr, 0);
          done_ = true;
        }) {}
  ~Worker() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Until the thread sleeps in its work or has finished it; true when asleep.
  bool WaitAsleepOrDone() {
    EXPECT_TRUE(WaitUntil([&] { return done_ || (tid_ != 0 && Asleep(tid_)); })) << "thread neither slept nor ended";
    return !done_;
  }
  void Join() { thread_.join(); }

 private:
  std::atomic<int> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class PhotoLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korv_locks_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A flat 64 x 48 photo; its bytes.
  std::string MakeJpeg(const std::string& name) {
    BitmapRGBI b;
    b.ResizeBitmap(64, 48, 24);
    for (int i = 0; i < 64 * 48 * 3; ++i) b.pixels[i] = (unsigned char)(60 * (i % 3 + 1));
    EXPECT_EQ(1, b.SaveJPEG(Path(name).c_str(), 100));
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A photo record read header-only from name, whose file then becomes a
  // pipe: its next decode waits until the test feeds it.
  std::string MakeSlowPhoto(BasicImage& photo, const std::string& name) {
    const std::string bytes = MakeJpeg(name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, photo.LoadImagePathEX(Path(name).c_str(), 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, unlink(Path(name).c_str()));
    EXPECT_EQ(0, mkfifo(Path(name).c_str(), 0600));
    return bytes;
  }
  // Opens the pipe: returns once the decoder has opened it, that is once it
  // is inside its decode.
  int OpenPipe(const std::string& name) { return open(Path(name).c_str(), O_WRONLY); }
  static void Feed(int fd, const std::string& bytes) {
    EXPECT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
  }

  std::string dir_;
};

// One thread holds the first lock for a long piece of work, a second waits
// for it: a third must get the lock of another photo (another name)
// meanwhile, the paint thread being any of them.
TEST_F(PhotoLocks, AnotherPhotoIsLockedWhileOneIsHeldForALongDecode) {
  // Photos: the first is decoded from a pipe under its lock (as a texture
  // upload or an export worker reads it), and a painter waits for it.
  {
    BasicImage first, second;
    const std::string bytes = MakeSlowPhoto(first, "slow.jpg");
    MakeJpeg("quick.jpg");
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, second.LoadImagePathEX(Path("quick.jpg").c_str(), 24));
    testing::internal::GetCapturedStdout();

    Worker decoder([&] {
      BasicImage::PhotoLock lock(first);
      EXPECT_NE(nullptr, first.GetPixelData());
    });
    const int pipe = OpenPipe("slow.jpg");
    ASSERT_GE(pipe, 0);
    std::atomic<bool> painted{false};
    Worker painter([&] {
      BasicImage::PhotoLock lock(first);
      painted = first.pixels != nullptr;
    });
    EXPECT_TRUE(painter.WaitAsleepOrDone()) << "the painter did not wait for the photo being decoded";
    Worker other([&] {
      BasicImage::PhotoLock lock(second);
      EXPECT_NE(nullptr, second.pixels);
    });
    const bool got = WaitUntil([&] { return other.done(); });
    EXPECT_TRUE(got) << "the second photo's lock waited for the first photo's decode";
    EXPECT_FALSE(decoder.done());
    Feed(pipe, bytes);
    decoder.Join();
    painter.Join();
    other.Join();
    EXPECT_TRUE(painted) << "the painter got the photo before its pixels";
  }
  // Names of one registry, the match files' kind: held, awaited, and
  // another name taken meanwhile.
  {
    NamedMutexRegistry registry;
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    Worker holder([&] {
      pthread_mutex_t* m = registry.Lock("first.mat");
      holding = true;
      while (!release) std::this_thread::yield();
      pthread_mutex_unlock(m);
    });
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    Worker waiter([&] { pthread_mutex_unlock(registry.Lock("first.mat")); });
    EXPECT_TRUE(waiter.WaitAsleepOrDone()) << "the second caller of a held name did not wait";
    Worker other([&] { pthread_mutex_unlock(registry.Lock("second.mat")); });
    EXPECT_TRUE(WaitUntil([&] { return other.done(); })) << "another name waited for the held one";
    release = true;
  }
}

// The lock stays the photo's while the text of its title changes under it:
// a second thread waits for the holder whatever the title reads meanwhile.
TEST_F(PhotoLocks, APhotosLockStaysOneMutexWhileItsTitleIsRewritten) {
  MakeJpeg("a.jpg");
  BasicImage photo;
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, photo.LoadImagePathEX(Path("a.jpg").c_str(), 0));
  testing::internal::GetCapturedStdout();
  const std::string saved(photo.path, sizeof(photo.path));

  std::atomic<bool> rewritten{false}, release{false}, holding{false};
  Worker holder([&] {
    BasicImage::PhotoLock lock(photo);
    holding = true;
    // A whole path copied over the title before it is split again, as a
    // reader does with a new name.
    const std::string other = dir_ + "/renamed.jpg";
    memcpy(photo.path, other.c_str(), other.size() + 1);
    rewritten = true;
    while (!release) std::this_thread::yield();
    memcpy(photo.path, saved.data(), saved.size());
    holding = false;
  });
  ASSERT_TRUE(WaitUntil([&] { return rewritten.load(); }));
  std::atomic<bool> overlapped{false};
  Worker painter([&] {
    BasicImage::PhotoLock lock(photo);
    overlapped = holding.load();
  });
  EXPECT_TRUE(painter.WaitAsleepOrDone()) << "the lock taken with another title was another mutex";
  release = true;
  painter.Join();
  EXPECT_FALSE(overlapped);
  EXPECT_STREQ("a", photo.title);
}

// A reader that gives the record another photo hands it over under the
// photo's lock: while a sampler holds it, the record keeps its old name and
// pixels.
TEST_F(PhotoLocks, ARecordIsRefilledOnlyUnderItsLock) {
  MakeJpeg("a.jpg");
  MakeJpeg("b.jpg");
  BasicImage photo;
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, photo.LoadImagePathEX(Path("a.jpg").c_str(), 24));
  std::atomic<bool> release{false}, holding{false};
  std::string seen;
  Worker sampler([&] {
    BasicImage::PhotoLock lock(photo);
    holding = true;
    while (!release) std::this_thread::yield();
    seen = photo.title;
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  Worker filler([&] { EXPECT_EQ(1, photo.LoadImagePathEX(Path("b.jpg").c_str(), 24)); });
  EXPECT_TRUE(filler.WaitAsleepOrDone()) << "the record was refilled while its lock was held";
  release = true;
  sampler.Join();
  filler.Join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("a", seen);
  EXPECT_STREQ("b", photo.title);
  EXPECT_NE(nullptr, photo.pixels);
}

// The view's data lock, a recursive mutex as in the views.
class ViewHooks : public BasicImageViewHooks {
 public:
  int EnterContext(GLContext*) override {
    view.lock();
    return 1;
  }
  void LeaveContext(GLContext*) override { view.unlock(); }
  void LockContext(GLContext*) override { view.lock(); }
  void UnlockContext(GLContext*) override { view.unlock(); }
  void CreateThumbnail(BasicImage&) override {}
  void DeleteGLObjects(BasicImage&) override {}
  std::recursive_mutex view;
};

// Colour sampling decodes the photo holding neither the view's lock nor the
// photo's, then writes the colours into its feature file.
TEST_F(PhotoLocks, ColourSamplingDecodesWithNoLockHeld) {
  ViewHooks hooks;
  BasicImage::__ViewHooks = &hooks;
  {
    BasicImage photo;
    const std::string bytes = MakeSlowPhoto(photo, "c.jpg");
    FeatureData features;
    features.ResizeFeatureData(3, 5);
    for (int i = 0; i < 3; ++i) {
      float* row = (*features.locations)[i];
      row[0] = 10.5f + i;
      row[1] = 12.5f;
      row[2] = row[3] = row[4] = 0;
    }
    ASSERT_EQ(0, features.saveSIFTB2(Path("c.sift").c_str()));
    ASSERT_EQ(1, photo.ReadSIFTB(Path("c.sift").c_str()));
    photo.BitmapRGBI::bits = 24;
    photo.gl_context = reinterpret_cast<GLContext*>(&hooks);  // only passed back to the hooks

    Worker sampler([&] { photo.ComputeColorData(1); });
    const int pipe = OpenPipe("c.jpg");
    ASSERT_GE(pipe, 0);
    const bool view_free = hooks.view.try_lock();
    if (view_free) hooks.view.unlock();
    EXPECT_TRUE(view_free) << "the view's lock is held across the decode";
    Worker painter([&] { BasicImage::PhotoLock lock(photo); });
    EXPECT_TRUE(WaitUntil([&] { return painter.done(); })) << "the photo's lock is held across the decode";
    Feed(pipe, bytes);
    sampler.Join();
    painter.Join();
    EXPECT_EQ(2, photo.color_state);
    FeatureData back;
    ASSERT_EQ(1, back.ReadSIFTB(Path("c.sift").c_str()));
    unsigned char rgb[4];
    memcpy(rgb, &(*back.locations)[0][2], 4);
    EXPECT_NEAR(60, rgb[0], 2) << "the colours reached the feature file";
    photo.gl_context = nullptr;
  }
  BasicImage::__ViewHooks = nullptr;
}

}  // namespace
