// The painters on one thread while another thread grows and shrinks the
// model as the engine does; under ASan a change made outside the data lock
// shows up as a read of freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/MutexViewHooks.h"
#include "foundation/BasicImage.h"
#include "views/paint/PaintFrame.h"

namespace {

TEST(PaintWhileBuilding, SparseAndDenseViewsDrawWhileTheModelChanges) {
  NViewMatcher ws;
  for (int k = 0; k < 12; ++k) {
    const int slot = ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
    ws.image_list[slot]->ResizeFeatureData(50, 5);
  }
  MutexHooks hooks;
  NViewMatcher::__ViewHooks = &hooks;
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
  };

  // As the engine: cameras join, tracks are made and extended (growing the
  // arrays and the observation lists), cameras leave, dense points come and
  // selected ones go.
  for (int round = 0; round < 2; ++round) {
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
  done = true;
  painter.join();
  EXPECT_EQ(m->patches.size(), 100u);
  ws.gl_context = nullptr;
  for (BasicImage* photo : ws.image_list) photo->gl_context = nullptr;
  NViewMatcher::__ViewHooks = nullptr;
}

}  // namespace
