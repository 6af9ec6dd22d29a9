// A pair list naming photos of the workspace, as the missing-match run reads it.
#include <vector>

#include "engine/NViewMatcher.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzPhotos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const std::string path = input.Write("pairs.txt");
  NViewMatcher ws;
  FuzzPhotos::Get().AddTo(ws);
  std::vector<int> first, second;
  ws.LoadMatchList(path.c_str(), first, second);
  return 0;
}
