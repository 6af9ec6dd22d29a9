// A dense patch file read into a model of two cameras holding a few points.
#include "engine/NViewMatcher.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.TakeByte();
  const std::string path = input.Write("model.patch");
  NViewMatcher ws;
  NViewMatcher::ModelNV* model = ws.model_list[0];
  model->ResetModelNV();
  for (int k = 0; k < 2; ++k) {
    const int slot = ws.AddNullImage(("cam" + std::to_string(k)).c_str(), 500);
    model->ReallocateModelNV(ws.image_count(), 2);
    model->AddFrameToModelNV(slot, 1);
  }
  for (int p = 0; p < 3; ++p) {
    NViewMatcher::DensePatch patch = {};
    patch.position[0] = 0.1f * p;
    model->patches.push_back(patch);
  }
  model->LoadPatch(path.c_str(), options % 4);
  return 0;
}
