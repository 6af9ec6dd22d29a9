// The EXIF reader on an APP1 payload, both entry points.
#include <vector>

#include "foundation/exif.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzScratch::Get();  // quiet log
  if (size > (1 << 16)) return 0;  // a segment's length field has 16 bits
  double fx = 0, fy = 0, gps[7] = {0};
  int w = 0, h = 0;
  // Exact-size copies, so reading one byte too far is caught.
  std::vector<unsigned char> payload(data, data + size);
  cc_process_EXIF(payload.data(), int(size), &fx, &fy, &w, &h, gps);

  // The section form starts with the big-endian length field.
  std::vector<unsigned char> section(size + 2);
  section[0] = (unsigned char)((size + 2) >> 8);
  section[1] = (unsigned char)(size + 2);
  std::copy(data, data + size, section.begin() + 2);
  ExifImageInfo info = {};
  if (process_EXIF(section.data(), (unsigned)section.size(), &info)) ShowConciseImageInfo("photo.jpg", &info);
  return 0;
}
