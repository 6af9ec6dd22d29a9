// A photo as the program loads it: header and EXIF first, then the pixels.
#include "foundation/BasicImage.h"
#include "foundation/BitmapRGBI.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const std::string path = input.Write("photo.jpg");
  BasicImage photo;
  if (!photo.LoadImagePathEX(path.c_str(), 0)) return 0;
  // A header may claim any size up to the reader's limit; decoding a huge
  // raster would only measure the allocator.
  if ((long long)photo.BitmapRGBI::width * photo.BitmapRGBI::height > (1 << 20)) return 0;
  photo.LoadImagePathEX(path.c_str(), 24);

  // The memory form with the largest APP1 segment handed out, as the
  // feature pass uses it.
  BitmapRGBI bitmap;
  double exif[4] = {0, 0, 0, 0};
  unsigned char* app1 = nullptr;
  bitmap.OpenJPEG(reinterpret_cast<const char*>(input.data()), 8, exif, &app1, int(input.size()));
  delete[] app1;
  return 0;
}
