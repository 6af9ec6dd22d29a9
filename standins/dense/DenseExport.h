// Reading the dense export folder that the program writes before it runs
// cmvs, genOption and pmvs2: the image list, one projection matrix per photo
// ("txt/%08d.txt"), the undistorted photos and the Bundler file with the
// sparse points. Camera k is line k of "list.txt" and the k-th camera of
// "bundle.rd.out"; its number is also the camera position the program reads
// back from the patch files.
#ifndef KORV_STANDINS_DENSE_DENSEEXPORT_H
#define KORV_STANDINS_DENSE_DENSEEXPORT_H

#include <string>
#include <vector>

namespace dense {

struct ExportCamera {
  double P[3][4] = {};  // pixel coordinates, origin at the photo's corner
  std::string photo;    // full path of the undistorted photo
  double centre[3] = {};
  double focal = 0;     // in pixels of the full-size photo
  // Turns P's third row times (X, 1) into the depth: the matrix's scale and
  // sign are free, the sign of its 3x3 part says which side is in front.
  double depth_scale = 0;
};

struct SparsePoint {
  double X[3] = {};
  std::vector<int> cameras;  // distinct cameras of its measurements, ascending
};

struct DenseExport {
  std::string folder;  // ends in '/'
  std::vector<ExportCamera> cameras;
  std::vector<SparsePoint> points;
};

// Reads and checks the text files of the folder; photos are not opened.
// Reports what is missing or damaged with "ERROR: " and returns false.
bool ReadDenseExport(const std::string& folder, DenseExport& out);

// Projects X with the camera; false when X lies behind it.
bool Project(const ExportCamera& camera, const double X[3], double& x, double& y, double& depth);

// A photo decoded at 1/2^level of its size, RGB rows top first. scale maps
// full-size pixel coordinates (corner origin) to this grid.
struct Photo {
  int width = 0, height = 0;
  int full_width = 0, full_height = 0;
  double scale_x = 1, scale_y = 1;
  std::vector<unsigned char> rgb;
};

// A truncated or otherwise broken JPEG is refused with a message.
bool ReadPhoto(const std::string& path, int level, Photo& photo);

}  // namespace dense

#endif
