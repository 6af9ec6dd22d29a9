// An image list: photo paths one a line, read as the model reader does.
#include "engine/NViewMatcher.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzPhotos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.TakeByte();
  const std::string path = input.Write("list.txt");
  NViewMatcher ws;
  if (options & 1) FuzzPhotos::Get().AddTo(ws);
  ws.LoadNVMatch(path.c_str(), (options >> 1) & 1);
  return 0;
}
