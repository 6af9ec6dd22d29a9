// pmvs2's work in the stand-in: grows oriented, coloured points on small
// planes around the sparse points of the export, keeping those whose colour
// windows agree across photos. An honest stand-in, not PMVS: it finds no
// surface that the sparse points do not already touch.
#ifndef KORV_STANDINS_DENSE_DENSIFY_H
#define KORV_STANDINS_DENSE_DENSIFY_H

#include <string>
#include <vector>

#include "DenseClusters.h"
#include "DenseExport.h"

namespace dense {

struct DensePoint {
  double X[3];  // written as floats; kept in double so that crowding is judged
                // right at world coordinates of a few million
  float normal[3];
  unsigned char rgb[3];
  float score;    // mean normalised cross-correlation with the reference photo
  float size;     // spacing of the points grown around one seed, model units
  std::vector<int> cameras;  // photos that agree, ascending
};

// Reconstructs the points owned by the option's photos ("timages"), checked
// against those and the helping photos ("oimages"). False, with a message,
// when a photo cannot be read.
bool Densify(const DenseExport& scene, const PmvsOptions& options, std::vector<DensePoint>& points);

// ASCII PLY with x y z, nx ny nz and diffuse colours, as PMVS writes it.
std::string FormatPly(const std::vector<DensePoint>& points);
// PMVS's "PATCHES" text file listing the same points in the same order.
std::string FormatPatches(const std::vector<DensePoint>& points);

}  // namespace dense

#endif
