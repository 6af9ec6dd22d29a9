// The painters on one thread while another thread grows and shrinks the
// model as the engine does; under ASan a change made outside the data lock
// shows up as a read of freed memory. That read needs the painter at the
// wrong moment, so under ASan every free of storage the painters read is
// also checked to happen under the lock: a lock left out fails every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/MutexViewHooks.h"
#include "foundation/BasicImage.h"
#include "views/paint/PaintFrame.h"

// ASan's allocator calls these after every allocation and before every
// free (both must be given); absent without ASan.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

thread_local int lock_depth = 0;    // data locks this thread holds
thread_local bool building = false;  // this thread's frees are checked
const NViewMatcher::ModelNV* watched = nullptr;
// What the painters could read at the start of the builder's current step:
// a block swapped out of its container is freed later.
std::vector<const void*> step_blocks;
std::atomic<int> unlocked_frees{0};

void AddBlocks(const NViewMatcher::ModelNV& m, std::vector<const void*>* blocks) {
  blocks->insert(blocks->end(), {m.camera_list.data(), m.camera_matrices.data(), m.feature_track_map.data(),
                                 m.track_list.data(), m.observation_lists.data(), m.patches.data(),
                                 m.selection_mask.data(), m.selected_images.data()});
  for (const NViewMatcher::ObservationList& list : m.observation_lists) blocks->push_back(list.observations);
}

bool PainterReads(const NViewMatcher::ModelNV& m, const void* p) {
  if (std::find(step_blocks.begin(), step_blocks.end(), p) != step_blocks.end()) return true;
  if (p == m.camera_list.data() || p == m.camera_matrices.data() || p == m.feature_track_map.data() ||
      p == m.track_list.data() || p == m.observation_lists.data() || p == m.patches.data() ||
      p == m.selection_mask.data() || p == m.selected_images.data()) {
    return true;
  }
  for (const NViewMatcher::ObservationList& list : m.observation_lists) {
    if (p == list.observations) return true;
  }
  return false;
}

void CheckFree(const volatile void* p) {
  if (!building || lock_depth > 0 || watched == nullptr || p == nullptr) return;
  if (PainterReads(*watched, const_cast<const void*>(p))) ++unlocked_frees;
}

// Called between the builder's steps, on its thread.
void NewStep(const NViewMatcher::ModelNV& m) {
  building = false;  // the list's own frees are not the model's
  step_blocks.clear();
  AddBlocks(m, &step_blocks);
  building = true;
}

class OwnedMutexHooks : public MutexHooks {
 public:
  void LockContext(GLContext* context) override {
    MutexHooks::LockContext(context);
    ++lock_depth;
  }
  void UnlockContext(GLContext* context) override {
    --lock_depth;
    MutexHooks::UnlockContext(context);
  }
};

TEST(PaintWhileBuilding, SparseAndDenseViewsDrawWhileTheModelChanges) {
  NViewMatcher ws;
  for (int k = 0; k < 12; ++k) {
    const int slot = ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
    ws.image_list[slot]->ResizeFeatureData(50, 5);
  }
  OwnedMutexHooks hooks;
  NViewMatcher::__ViewHooks = &hooks;
  static const bool checked =
      __sanitizer_install_malloc_and_free_hooks &&
      __sanitizer_install_malloc_and_free_hooks([](const volatile void*, size_t) {}, CheckFree);
  int dummy = 0;
  GLContext* context = reinterpret_cast<GLContext*>(&dummy);
  ws.gl_context = context;
  for (BasicImage* photo : ws.image_list) photo->gl_context = context;
  ws.visual_param.single_model = 1;
  ws.visual_param.hilight_mode = 2;
  ws.current_pair_first = 0;
  ws.current_pair_second = 1;
  ws.current_image = 1;
  NViewMatcher::ModelNV* m = ws.model_list[0];
  m->ResetModelNV();
  m->scene_extent = m->camera_scale = 1;

  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  std::thread painter([&] {
    DrawRecorder recorder;
    PaintFrame frame;
    frame.sink = &recorder;
    PaintFrame::Scope scope(frame);
    while (!done) {
      std::lock_guard<std::recursive_mutex> frame_lock(hooks.mutex);
      recorder.calls.clear();
      recorder.vertices.clear();
      ws.glPaintPoint3DNV();
      ws.glPaintDensePoint3D(1);
      ++frames;
    }
  });
  // A repaint at every step: the next step waits for a frame to begin
  // after it, so frames and steps interleave.
  auto step_done = [&] {
    const int seen = frames;
    while (frames == seen) std::this_thread::yield();
    NewStep(*m);
  };
  step_blocks.reserve(4096);
  watched = m;
  unlocked_frees = 0;
  NewStep(*m);

  // As the engine: cameras join, tracks are made and extended (growing the
  // arrays and the observation lists), cameras leave, dense points come and
  // selected ones go.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // More photos: the per-photo tables must grow again.
      NViewMatcher::DataLock lock(&ws);
      for (int k = 0; k < 12; ++k) {
        ws.image_list[ws.AddNullImage(("q" + std::to_string(k)).c_str(), 1000)]->gl_context = context;
      }
    }
    m->ResetModelNV();
    m->scene_extent = m->camera_scale = 1;
    m->ReallocateModelNV(ws.image_count(), 2);
    for (int image = 0; image < 12; ++image) {
      m->AddFrameToModelNV(image, 0);
      for (int k = 0; k < 8; ++k) {
        const int t = m->AllocateTrackId();
        NViewMatcher::NVTrack& track = m->track_list[t];
        track.position[0] = k;
        NViewMatcher::ObservationList& list = m->observation_lists[t];
        for (int v = 0; v <= image; ++v) {
          m->GrowObservations(list, list.count + 1, 64);
          list.observations[list.count] = {v, k, 0.f, 0.f};
          ++list.count;
        }
        track.state = list.count;
        step_done();
      }
    }
    m->RemoveFrameResultEX(5);
    step_done();
    {
      NViewMatcher::DataLock lock(&ws);
      m->patches.resize(200);
      for (size_t k = 0; k < m->patches.size(); k += 2) m->patches[k].selected = 1;
      m->selected_count = 1;
    }
    step_done();
    ws.DelectSelectedDensePoints();
  }
  building = false;
  watched = nullptr;
  done = true;
  painter.join();
  if (checked) {
    EXPECT_EQ(unlocked_frees.load(), 0) << "storage the painters read was freed outside the data lock";
  }
  EXPECT_EQ(m->patches.size(), 100u);
  ws.gl_context = nullptr;
  for (BasicImage* photo : ws.image_list) photo->gl_context = nullptr;
  NViewMatcher::__ViewHooks = nullptr;
}

}  // namespace
