// Both text feature layouts, and their conversion to the binary one.
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalConfig.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.TakeByte();
  GlobalConfig::param_use_vlfeat_or_vesk = options & 1;
  const std::string path = input.Write("photo.sift.sift");
  FeatureData features;
  if (features.ReadSIFTA(path.c_str()) == 1 && (options & 2)) features.ConvertA2B(path.c_str());
  return 0;
}
