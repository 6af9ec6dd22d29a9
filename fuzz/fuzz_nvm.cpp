// An NVM model file, added to the workspace or replacing what it holds.
#include "engine/NViewMatcher.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.TakeByte();
  const std::string path = input.Write("model.nvm");
  NViewMatcher ws;
  ws.LoadNVMatch(path.c_str(), options & 1);
  return 0;
}
