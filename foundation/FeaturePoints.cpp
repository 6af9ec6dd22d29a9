/*
 * Manages the two matrices of a feature store in memory: allocating, releasing, deep-copying,
 * clipping into row views, shifting and flipping locations, trimming columns and sorting by scale.
 * ResizeFeatureData and CopyToFeatureData leave owning matrices, while CreateFeatureClip and the
 * as_view form of SetFeatureClip leave views into another store's rows. The two clip methods set
 * `changed` so that displays rebuild. ShrinkLocationData and SortSIFT build their new matrices
 * first and swap them in only when the new heights are right, so the store is unchanged otherwise.
 */
#include "foundation/FeaturePoints.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "foundation/ProcessServices.h"

int FeatureData::gSiftVisualStyle = 0;
float FeatureData::gSiftDisplayScale = 6.0f;

FeatureData::FeatureData() : descriptors(nullptr), locations(nullptr), count(0), changed(0) {}

// Deleting a null matrix does nothing, so an empty store needs no check here.
FeatureData::~FeatureData() {
  delete descriptors;
  delete locations;
}

void FeatureData::ReleaseFeatureData() {
  delete descriptors;
  delete locations;
  // Nulling the pointers lets a later resize or copy allocate afresh and keeps the destructor from
  // deleting them a second time.
  descriptors = nullptr;
  locations = nullptr;
  count = 0;
}

void FeatureData::ResizeFeatureData(int n, int location_width, int descriptor_width) {
  // A count of zero or less releases instead of keeping zero-row matrices, so count 0 goes with
  // null matrices here.
  if (n <= 0) {
    ReleaseFeatureData();
    return;
  }
  // Matrices are allocated on first use; existing ones are resized in place.
  if (locations == nullptr) locations = new LocationData();
  if (descriptors == nullptr) descriptors = new Points<unsigned char>();
  locations->resize(location_width, n);
  descriptors->resize(descriptor_width, n);
  locations->version = kVersionV4;
  count = n;
}

void FeatureData::CopyToFeatureData(FeatureData& target) const {
  if (count <= 0 || locations == nullptr || descriptors == nullptr) return;
  // Copying a store into itself returns at once and leaves it as it was.
  if (&target == this) return;
  if (target.locations == nullptr) target.locations = new LocationData();
  if (target.descriptors == nullptr) target.descriptors = new Points<unsigned char>();
  // Points::copy copies row by row from views and as one block otherwise.
  target.locations->copy(*locations);
  target.descriptors->copy(*descriptors);
  // The version is a LocationData field, so it is set here explicitly.
  target.locations->version = locations->version;
  target.count = count;
}

void FeatureData::CreateFeatureClip(FeatureData& source, int x0, int x1, int y0, int y1, int max_scale) {
  if (source.locations == nullptr || source.count <= 0) {
    count = 0;
    return;
  }
  const LocationData& src = *source.locations;
  const int n = std::min(source.count, src.height);
  // Room for n ints from the calling thread's "index" scratch buffer; without it the store reports
  // no features.
  int* index = static_cast<int*>(GetThreadLocalBuffer("index", 4 * n));
  if (index == nullptr) {
    count = 0;
    return;
  }
  const float fx0 = float(x0), fx1 = float(x1), fy0 = float(y0), fy1 = float(y1), fs = float(max_scale);
  // Widths below 4 have no scale column: nothing is dropped by scale.
  const bool has_scale = src.width >= 4;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const float* row = src[i];
    // Each bound is half-open: with x0 = 0 and x1 = 100, x = 0 is dropped while x = 0.5 and x =
    // 100 are kept.
    if (row[0] <= fx0 || row[0] > fx1 || row[1] <= fy0 || row[1] > fy1) continue;
    // Column 3 is the scale; with max_scale 8 a scale of 7.9 is kept and 8 is dropped. The negated
    // test also drops a NaN scale.
    if (has_scale && !(row[3] < fs)) continue;
    index[kept++] = i;
  }
  if (locations == nullptr) locations = new LocationData();
  locations->view(src, index, kept);
  locations->version = 0;
  // Descriptors are viewed only when the source has a row for each location scanned; otherwise
  // this store's descriptors are left as they were.
  if (source.descriptors != nullptr && source.descriptors->height >= n) {
    if (descriptors == nullptr) descriptors = new Points<unsigned char>();
    descriptors->view(*source.descriptors, index, kept);
  }
  count = kept;
  changed = 1;
}

void FeatureData::SetFeatureClip(FeatureData& source, int n, const int* indices, int as_view) {
  ReleaseFeatureData();
  if (n < 0) n = 0;
  // For copies the views are first built in this local store, copied into owning matrices, and
  // deleted by its destructor on return.
  FeatureData clip;
  FeatureData& target = as_view ? *this : clip;
  if (source.locations != nullptr) {
    target.locations = new LocationData();
    target.locations->view(*source.locations, indices, n);
  }
  if (source.descriptors != nullptr) {
    target.descriptors = new Points<unsigned char>();
    target.descriptors->view(*source.descriptors, indices, n);
  }
  if (!as_view) {
    if (clip.locations != nullptr) {
      locations = new LocationData();
      locations->copy(*clip.locations);
      // Views carry version 0, so the copy takes the source's version.
      locations->version = source.locations->version;
    }
    if (clip.descriptors != nullptr) {
      descriptors = new Points<unsigned char>();
      descriptors->copy(*clip.descriptors);
    }
  }
  // A view holds n rows like a copy does, so both report n features.
  count = n;
  changed = 1;
}

void FeatureData::offsetFeatures(int dx, int dy) {
  // Rows narrower than 2 have no x and y. Every row is shifted, not only the first count rows.
  if (locations == nullptr || locations->width < 2) return;
  for (int i = 0; i < locations->height; ++i) {
    float* row = (*locations)[i];
    row[0] += dx;
    row[1] += dy;
  }
}

void FeatureData::FlipLocation(float h) {
  if (locations == nullptr) return;
  const int w = locations->width;
  // Only widths 5 and 6 are changed; with h = 480 a y of 10.5 becomes 469.5.
  if (w != 5 && w != 6) return;
  for (int i = 0; i < locations->height; ++i) {
    float* row = (*locations)[i];
    row[1] = h - row[1];
    if (w == 6) row[4] = -row[4];
  }
}

void FeatureData::ShrinkLocationData(int width, int n) {
  if (locations == nullptr || locations->height == 0) return;
  if (width > locations->width || width <= 0) return;
  if (n < 0 || n > locations->height) n = locations->height;
  // Returning when the shape is already right avoids a needless copy.
  if (width == locations->width && n == locations->height) return;
  LocationData* shrunk = new LocationData(width, n);
  // A matrix that does not come out n rows high is discarded and the old one kept.
  if (shrunk->height != n) {
    delete shrunk;
    return;
  }
  for (int i = 0; i < n; ++i) std::memcpy((*shrunk)[i], (*locations)[i], sizeof(float) * size_t(width));
  shrunk->version = locations->version;
  delete locations;
  locations = shrunk;
}

void FeatureData::SortSIFT() {
  if (count <= 0 || locations == nullptr || descriptors == nullptr) return;
  // The comparator reads the contiguous block with a stride of 5 floats, so views and other widths
  // are left unsorted.
  if (locations->width != 5 || locations->is_view) return;
  const int n = std::min(count, std::min(locations->height, descriptors->height));
  if (n <= 0) return;
  // A stable sort of the reversed order puts the later of two equal scales
  // first, as the detector's own ordering does.
  std::vector<int> order(n);
  // Example: n = 3 with scales 2, 5, 2 starts as order 2, 1, 0 and sorts to 1, 2, 0, so feature 2
  // comes before feature 0.
  for (int k = 0; k < n; ++k) order[k] = n - 1 - k;
  const float* block = locations->data;
  std::stable_sort(order.begin(), order.end(),
                   [block](int a, int b) { return block[5 * size_t(a) + 3] > block[5 * size_t(b) + 3]; });

  LocationData* sorted_loc = new LocationData(5, n);
  Points<unsigned char>* sorted_des = new Points<unsigned char>(descriptors->width, n);
  if (sorted_loc->height != n || sorted_des->height != n) {
    delete sorted_loc;
    delete sorted_des;
    return;
  }
  for (int k = 0; k < n; ++k) {
    std::memcpy((*sorted_loc)[k], (*locations)[order[k]], sizeof(float) * 5);
    std::memcpy((*sorted_des)[k], (*descriptors)[order[k]], size_t(descriptors->width));
  }
  sorted_loc->version = locations->version;
  delete locations;
  delete descriptors;
  locations = sorted_loc;
  descriptors = sorted_des;
}

int FeatureData::ValidateIndex(const int* indices, int n) const {
  for (int k = 0; k < n; ++k) {
    // With n zero or less the loop does not run and 1 is returned.
    if (indices[k] < 0 || indices[k] >= count) return 0;
  }
  return 1;
}
