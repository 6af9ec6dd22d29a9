// Virtual images: points of a model predicted in a photo that cannot be
// placed by matching, from the epipolar lines of two registered cameras.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

namespace {

// Room for row k, keeping the rows already written.
void GrowRows(Points<double>& points, int k, int columns) {
  // Grows only when row k is missing or the column count differs; the new buffer gets max(2k, 16)
  // rows, so k = 16 with 16 rows grows to 32.
  if (k < points.height && points.width == columns) return;
  Points<double> grown(columns, std::max(2 * k, 16));
  for (int r = 0; r < std::min(k, points.height); ++r)
    std::memcpy(grown[r], points[r], sizeof(double) * size_t(std::min(columns, points.width)));
  points = std::move(grown);
}

}  // namespace

// Predicts where each track seen by both a and b lies in photo v by intersecting the epipolar
// lines its two features cast there. Each usable track writes a row to image_points and
// model_points; the count is returned, 0 when a matcher is missing or the model has no tracks.
int NViewMatcher::FindVirtualProjections(int a, int b, int v, Points<double>& image_points,
                                         Points<double>& model_points) {
  ModelNV* model = model_list[current_model];
  TwoViewMatcher* av = GetMatcher(a, v);
  TwoViewMatcher* bv = GetMatcher(b, v);
  if (!av || !bv || model->track_count <= 1) return 0;
  const BasicImage* pa = image_list[a];
  const BasicImage* pb = image_list[b];
  const BasicImage* pv = image_list[v];
  if (!pa->locations || !pb->locations) return 0;
  const float cx = pv->PhotoINFO::width / 2.0f, cy = pv->PhotoINFO::height / 2.0f;
  int k = 0;
  const int last = std::min(model->track_count, static_cast<int>(model->observation_lists.size()));
  for (int t = 1; t < last; ++t) {
    const ObservationList& list = model->observation_lists[t];
    int fa = -1, fb = -1;
    for (int o = 0; o < list.count; ++o) {
      // When a track sees a photo twice, the last observation's feature is used.
      if (list.observations[o].image == a) fa = list.observations[o].feature;
      if (list.observations[o].image == b) fb = list.observations[o].feature;
    }
    if (fa < 0 || fb < 0 || fa >= pa->locations->height || fb >= pb->locations->height) continue;
    const float xa[2] = {(*pa->locations)[fa][0], (*pa->locations)[fa][1]};
    const float xb[2] = {(*pb->locations)[fb][0], (*pb->locations)[fb][1]};
    double l1[3], l2[3];
    if (!av->GetEpipolarLine(a < v, xa, l1) || !bv->GetEpipolarLine(b < v, xb, l2)) continue;
    const float dot = float(l1[0] * l2[0] + l1[1] * l2[1]);
    const float n1 = float(l1[0] * l1[0] + l1[1] * l1[1]);
    const float n2 = float(l2[0] * l2[0] + l2[1] * l2[1]);
    // Lines within about 5.7 degrees of parallel (squared cosine above 0.99) are skipped, since
    // their crossing moves far for small errors.
    if (dot * dot > n1 * n2 * 0.99f) continue;
    // Intersection of p x + q y + r = 0 lines: their cross product.
    const double w = l1[0] * l2[1] - l1[1] * l2[0];
    const double x = (l1[1] * l2[2] - l1[2] * l2[1]) / w;
    const double y = (l1[2] * l2[0] - l1[0] * l2[2]) / w;
    GrowRows(image_points, k, 2);
    GrowRows(model_points, k, 3);
    // Points are stored relative to the centre of photo v.
    image_points[k][0] = float(x) - cx;
    image_points[k][1] = float(y) - cy;
    std::copy(model->track_list[t].position, model->track_list[t].position + 3, model_points[k]);
    ++k;
  }
  return k;
}

// Takes the first two images titled "virtual", adding images through AddNewImage until there are
// two, and makes them the current pair.
TwoViewMatcher* NViewMatcher::GetVirtualMatcher() {
  std::vector<int> found;
  for (int k = 0; k < image_count() && found.size() < 2; ++k) {
    if (image_list[k] && std::strcmp(image_list[k]->title, "virtual") == 0) found.push_back(k);
  }
  while (found.size() < 2) {
    const int slot = AddNewImage(nullptr, nullptr, 0);
    image_list[slot]->SetVirtualImage("*");
    found.push_back(slot);
  }
  current_image = found[0];
  // The smaller index goes first, the order the pair matrix uses.
  current_pair_first = std::min(found[0], found[1]);
  current_pair_second = std::max(found[0], found[1]);
  return GetCurrentMatcher();
}
