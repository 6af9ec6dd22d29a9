// Every reader of the binary ".sift" layout.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "foundation/FeaturePoints.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const std::string path = input.Write("photo.sift");
  const char* p = path.c_str();

  // Four stores read the same file through four entry points: whole, locations only, locations
  // with the argument 7, and descriptors only.
  FeatureData all, locations, colours, descriptors;
  all.ReadSIFTB(p);
  locations.ReadSIFTB_LOC(p);
  colours.ReadSIFTB_LOCT(p, 7);
  descriptors.ReadSIFTB_DES(p, 0);

  // Appending behind rows of a store sized by the caller.
  FeatureData store;
  // The store already holds 64 rows of five values when appendSIFTB is given 3.
  store.ResizeFeatureData(64, 5);
  store.appendSIFTB(p, 3);

  // The static readers fill caller buffers of 16 rows, six floats and 128 bytes each, and are told
  // that bound, so a read past it leaves the vectors.
  const int max = 16;
  std::vector<float> loc(max * 6);
  std::vector<unsigned char> des(max * 128);
  FeatureData::ReadSIFTB_LOC(p, loc.data(), max);
  FeatureData::ReadSIFTB_DES(p, des.data(), max);
  FeatureData::ReadSIFTB(p, loc.data(), des.data(), max);

  int npoint = 0, desdim = 0;
  // The descriptor is closed only when OpenSeekSIFT returns nonzero.
  if (int fd = FeatureData::OpenSeekSIFT(p, npoint, desdim)) close(fd);
  Points<double> unit;
  FeatureData::ExportSIFT(p, unit);
  // Exporting to /dev/null exercises the read without keeping output; skipped if /dev/null cannot
  // be opened.
  int sink = open("/dev/null", O_WRONLY);
  if (sink >= 0) {
    FeatureData::ExportSIFT(p, sink);
    close(sink);
  }
  FeatureData::ReadRandomFeature(p, des.data(), 128);
  return 0;
}
