// A Bundler model (.out) or its track file (.ox).
#include "engine/NViewMatcher.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.TakeByte();
  const std::string path = input.Write(options & 1 ? "bundle.ox" : "bundle.out");
  NViewMatcher ws;
  ws.LoadNVMatch(path.c_str(), 0);
  return 0;
}
