/*
 * Renders a scene into an RGB byte raster by casting four rays per pixel and averaging their
 * shaded colours. Threads claim whole rows through one shared atomic counter, so every row is
 * written by exactly one thread. RenderSynthView sizes and zeroes the raster, then runs the
 * workers or renders on the calling thread.
 */
#include "tools/synth/SynthRender.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>

#include "foundation/UsableCpus.h"

namespace {

void RenderRows(const SynthScene& scene, const SynthCamera& camera, std::atomic<int>* next_row, unsigned char* out) {
  // Four rays on a 2 x 2 grid inside each pixel smooth the box edges.
  static const double kSub[2] = {0.25, 0.75};
  // fetch_add hands each row index out once across all threads; a thread stops once the counter
  // passes the last row.
  for (int row = next_row->fetch_add(1); row < camera.height; row = next_row->fetch_add(1)) {
    unsigned char* line = out + static_cast<size_t>(row) * camera.width * 3;
    for (int col = 0; col < camera.width; ++col) {
      float sum[3] = {0, 0, 0};
      for (double sy : kSub) {
        for (double sx : kSub) {
          const SynthVec3 dir = camera.PixelRay(col + sx, row + sy);
          SynthHit hit;
          if (!scene.CastRay(camera.C, dir, &hit)) continue;
          // Texture footprint of half a pixel at the hit, widened on slanted faces.
          const double length = Norm(dir);
          // Cosine between normal and ray, floored at 0.25, so grazing hits widen the footprint by
          // at most a factor of 2.
          const double slant = std::max(0.25, std::fabs(Dot(hit.normal, dir)) / length);
          const double footprint = 0.5 * hit.t * length / camera.f / std::sqrt(slant);
          float rgb[3];
          scene.Shade(hit, footprint, rgb);
          for (int c = 0; c < 3; ++c) sum[c] += rgb[c];
        }
      }
      for (int c = 0; c < 3; ++c) {
        // Average of the four rays scaled by gain; misses add nothing, so a pixel where all four
        // miss stays black.
        const float v = sum[c] * 0.25f * static_cast<float>(camera.gain);
        line[col * 3 + c] = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }
}

}  // namespace

int RenderSynthView(const SynthScene& scene, const SynthCamera& camera, int threads, std::vector<unsigned char>* rgb) {
  if (camera.width < 1 || camera.height < 1 || !(camera.f > 0)) return 0;
  rgb->assign(static_cast<size_t>(camera.width) * camera.height * 3, 0);
  if (threads <= 0) threads = UsableCpuCount();
  threads = std::min(threads, camera.height);
  std::atomic<int> next_row(0);
  if (threads == 1) {
    RenderRows(scene, camera, &next_row, rgb->data());
    return 1;
  }
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < threads; ++i)
      workers.emplace_back(RenderRows, std::cref(scene), std::cref(camera), &next_row, rgb->data());
  } catch (const std::exception&) {
    // Fewer threads than asked: those running (or this one) take the remaining rows.
  }
  if (workers.empty()) RenderRows(scene, camera, &next_row, rgb->data());
  for (std::thread& worker : workers) worker.join();
  return 1;
}
