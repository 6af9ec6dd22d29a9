// Control points: a ".gcp" or camera-position file, or a ".gcpx" target list,
// loaded into a workspace whose model holds two cameras.
#include "engine/NViewMatcher.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.TakeByte();
  const std::string path = input.Write(options & 1 ? "points.gcpx" : "points.gcp");
  NViewMatcher ws;
  NViewMatcher::ModelNV* model = ws.model_list[0];
  model->ResetModelNV();
  for (int k = 0; k < 2; ++k) {
    const int slot = ws.AddNullImage(("cam" + std::to_string(k) + ".jpg").c_str(), 500);
    model->ReallocateModelNV(ws.image_count(), 2);
    model->AddFrameToModelNV(slot, 1);
  }
  ws.LoadControlPoints(path.c_str());
  return 0;
}
