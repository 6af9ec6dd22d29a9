// PGM and PPM through the image loader, grey and colour rasters.
#include "foundation/BitmapRGBI.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t options = input.TakeByte();
  const std::string path = input.Write(options & 1 ? "image.ppm" : "image.pgm");
  BitmapRGBI bitmap;
  bitmap.LoadImagePath(path.c_str(), options & 2 ? 24 : 8);
  return 0;
}
