// A PLY point file read into a model's dense points.
#include "engine/NViewMatcher.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const std::string path = input.Write("points.ply");
  NViewMatcher ws;
  ws.model_list[0]->LoadPLY(path.c_str());
  return 0;
}
