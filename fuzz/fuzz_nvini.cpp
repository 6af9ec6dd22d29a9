// nv.ini loaded from a path, both sections, as at start-up.
#include "engine/NViewMatchParam.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const std::string path = input.Write("nv.ini");
  NViewMatchParam param;
  param.LoadNViewMatchParam(path.c_str());
  return 0;
}
