// Pairwise putative matches imported into the pair records and match files.
#include "engine/NViewMatcher.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/FuzzPhotos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const std::string path = input.Write("matches.txt");
  NViewMatcher ws;
  FuzzPhotos::Get().AddTo(ws);
  ws.ImportPairwisePMatch(path.c_str());
  return 0;
}
