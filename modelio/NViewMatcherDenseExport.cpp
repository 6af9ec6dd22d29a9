// Dense export folders: undistorted photos, projection matrices, the camera
// file, the image list and the Bundler file of one model, in the CMVS/PMVS
// layout or the CMP-MVS one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "geometry/PMatrix.h"
#include "matching/PhotoThread.h"

namespace {

// Undistorted photos at least this big are taken as already written.
constexpr int kExistingPhotoBytes = 150000;

// Formats one int into a 64-byte buffer, so longer output is cut short; "/%08d.jpg" with 7 gives
// "/00000007.jpg".
std::string Numbered(const char* format, int number) {
  char text[64];
  std::snprintf(text, sizeof(text), format, number);
  return text;
}

// Text files of the export: "C" numbers with 12 significant digits.
void PrepareStream(std::ostream& out) {
  // The classic locale keeps '.' as the decimal point whatever the global locale is. Precision 12
  // counts significant digits, since no fixed or scientific flag is set.
  out.imbue(std::locale::classic());
  out.precision(12);
}

// Principal point in pixels from the photo's corner.
void PrincipalPoint(const BasicImage& photo, double& cx, double& cy) {
  // A photo with a shared calibration takes its elements 1 and 3 as cx and cy. Any other photo
  // uses its centre: 4000 by 3000 gives (2000, 1500).
  if (photo.shared_calibration) {
    cx = photo.shared_calibration[1];
    cy = photo.shared_calibration[3];
  } else {
    cx = photo.PhotoINFO::width * 0.5;
    cy = photo.PhotoINFO::height * 0.5;
  }
}

// Unit axis times angle. A symmetric R is either no rotation or a half turn,
// where the usual formula divides by sin(pi) = 0.
void AxisAngle(const double R[3][3], double v[3]) {
  // The trace of a rotation is 1 + 2 cos(theta), so this is cos(theta); the identity gives (3 - 1)
  // / 2 = 1.
  const double trace_cos = (R[0][0] + R[1][1] + R[2][2] - 1) / 2;
  // Each pair of off-diagonal entries must agree within 0.01, so sin(theta) is near zero and the
  // angle is near 0 or pi.
  if (std::fabs(R[0][1] - R[1][0]) < 0.01 && std::fabs(R[0][2] - R[2][0]) < 0.01 &&
      std::fabs(R[1][2] - R[2][1]) < 0.01) {
    // Off-diagonal sums near zero and cos(theta) above 0.9 can only be the identity, which gives
    // the zero vector.
    if (std::fabs(R[0][1] + R[1][0]) < 0.1 && std::fabs(R[0][2] + R[2][0]) < 0.1 &&
        std::fabs(R[1][2] + R[2][1]) < 0.1 && trace_cos > 0.9) {
      v[0] = v[1] = v[2] = 0;
      return;
    }
    // For a half turn R = 2uu^T - I, so (R_ii + 1) / 2 is u_i squared and (R_ij + R_ji) / 4 is u_i
    // u_j. The largest diagonal term picks the component to divide by, which keeps the divisor
    // large. A turn of pi about x is diag(1, -1, -1): xx = 1 and yy = zz = 0, which gives (pi, 0,
    // 0).
    const double xx = (R[0][0] + 1) / 2, yy = (R[1][1] + 1) / 2, zz = (R[2][2] + 1) / 2;
    const double xy = (R[0][1] + R[1][0]) / 4, xz = (R[0][2] + R[2][0]) / 4, yz = (R[1][2] + R[2][1]) / 4;
    const double half = std::sqrt(0.5);
    double x, y, z;
    if (xx > yy && xx > zz) {
      // A largest term below 0.01 would make the divisions below unstable, so a fixed axis with
      // two components of sqrt(0.5) is used instead.
      if (xx < 0.01) {
        x = 0, y = z = half;
      } else {
        x = std::sqrt(xx), y = xy / x, z = xz / x;
      }
    } else if (yy > zz) {
      if (yy < 0.01) {
        y = 0, x = z = half;
      } else {
        y = std::sqrt(yy), x = xy / y, z = yz / y;
      }
    } else {
      if (zz < 0.01) {
        z = 0, x = y = half;
      } else {
        z = std::sqrt(zz), x = xz / z, y = yz / z;
      }
    }
    // A half turn about u and about -u is the same rotation, so either sign of the axis is a valid
    // result.
    v[0] = M_PI * x, v[1] = M_PI * y, v[2] = M_PI * z;
    return;
  }
  // The clamp keeps rounding from giving acos a value outside [-1, 1]. A quarter turn about z has
  // R[1][0] = 1 and R[0][1] = -1, so cos = 0 and theta = pi/2. The scale is then (pi/2) / 2 and v
  // = (0, 0, pi/2).
  const double theta = std::acos(std::max(-1.0, std::min(1.0, trace_cos)));
  const double scale = theta / (2 * std::sin(theta));
  v[0] = (R[2][1] - R[1][2]) * scale;
  v[1] = (R[0][2] - R[2][0]) * scale;
  v[2] = (R[1][0] - R[0][1]) * scale;
}

// The model folder is passed with a trailing '/', and dirName appends "data\" to it. The count and
// sizes come from the caller; every other setting is fixed text.
std::string MvsIni(const std::string& model_folder, int cameras, int width, int height) {
  std::ostringstream out;
  out << "[global]\n"
      << "dirName=\"" << model_folder << "data\\\"\n"
      << "prefix=\"\"\n"
      << "imgExt=\"jpg\"\n"
      << "ncams=" << cameras << "\n"
      << "width=" << width << "\n"
      << "height=" << height << "\n"
      << "scale=1\n"
      << "workDirName=\"_tmp\"\n"
      << "doPrepareData=TRUE\ndoPrematchSifts=TRUE\ndoPlaneSweepingSGM=TRUE\ndoFuse=TRUE\nnTimesSimplify=10\n\n"
      << "[uvatlas]\ntexSide=4096\nscale=1\n\n"
      << "[prematching]\nminAngle=3.0\n\n"
      << "[grow]\nminNumOfConsistentCams=6\n\n"
      << "[filter]\nminNumOfConsistentCams=2\n\n"
      << "[hallucinationsFiltering]\nuseSkyPrior=FALSE\ndoLeaveLargestFullSegmentOnly=FALSE\n"
      << "doRemoveHugeTriangles=TRUE\n\n"
      << "[largeScale]\ndoGenerateAndReconstructSpaceMaxPts=TRUE\ndoGenerateSpace=TRUE\nplanMaxPts=3000000\n\n"
      << "[generateVideoFrames]\nnintermed=20\n\n"
      << "[DEM]\ndemW=8000\ndemH=8000\n\n"
      << "#EOF\n\n\n";
  return out.str();
}

// Callers take a nonzero result as a successful write.
int WriteText(const std::string& path, const std::string& text) {
  return GlobalUtil::WriteWholeFile(path.c_str(), text.data(), text.size());
}

}  // namespace

// Writes one camera in the field order of the header in ExportPMVS, and writes its 3x4 matrix to
// projection_file. camera is a position in camera_list, not a photo slot. s scales the focal
// length, the principal point and the first two matrix rows; ExportPMVS passes 1.0.
void NViewMatcher::ModelNV::ExportCameraEX(std::ostream& camera_file, std::ostream& projection_file, int camera,
                                           double s) {
  const int image = camera_list[camera];
  const BasicImage& p = *photo(image);
  const PMatrix& c = camera_matrices[image];
  const double f = c.focal;
  double cx, cy;
  PrincipalPoint(p, cx, cy);

  camera_file << p.path << "." << p.extension << "\n";
  camera_file << f * s << "\n";
  camera_file << cx * s << " " << cy * s << "\n";
  camera_file << c.projection[0][3] / f << " " << c.projection[1][3] / f << " " << c.projection[2][3] << "\n";
  camera_file << c.center[0] << " " << c.center[1] << " " << c.center[2] << "\n";
  double v[3], q[4];
  AxisAngle(c.rotation, v);
  camera_file << v[0] << " " << v[1] << " " << v[2] << "\n";
  RotationUtil::Matrix2Quaternion(c.rotation, q);
  camera_file << q[0] << " " << q[1] << " " << q[2] << " " << q[3] << "\n";
  for (int r = 0; r < 3; ++r)
    camera_file << c.rotation[r][0] << " " << c.rotation[r][1] << " " << c.rotation[r][2] << "\n";
  camera_file << c.radial_k1 * f * f << "\n";
  // A latitude or longitude of exactly zero counts as no position, and "0 0 0" is written instead.
  if (p.latitude != 0 && p.longitude != 0) {
    camera_file << p.latitude << " " << p.longitude << " " << p.altitude << "\n";
  } else {
    camera_file << "0 0 0\n";
  }

  // The model's cameras measure from the principal point; the dense tools
  // measure from the photo's corner.
  const double shift[2] = {cx, cy};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) {
      // Rows 0 and 1 gain cx and cy times row 2, which means left-multiplying by
      // [[1,0,cx],[0,1,cy],[0,0,1]]. A point 10 pixels right of the principal point, with cx =
      // 2000, lands at column 2010. Row 2 is left unscaled.
      const double value = r < 2 ? s * (c.projection[r][k] + shift[r] * c.projection[2][k]) : c.projection[2][k];
      projection_file << value << " ";
    }
    projection_file << "\n";
  }
}

// Returns 1 when every file is in place and 0 otherwise. layout 2 selects the CMP-MVS layout; any
// other value selects CMVS/PMVS. A model with at most one track exports nothing.
int NViewMatcher::ModelNV::ExportPMVS(const char* nvm_path, int model_index, int layout) {
  if (nvm_path == nullptr || track_count <= 1) return 0;
  const bool cmp = layout == 2;
  // The model folder is the root plus a two-digit index, so model 3 goes to ".cmvs/03".
  const std::string root = std::string(nvm_path) + (cmp ? ".cmp" : ".cmvs");
  if (!GlobalUtil::CreateFolder(root.c_str())) return 0;
  const std::string folder = root + Numbered("/%02d", model_index);

  const int skip_existing = workspace->skip_existing_undistorted;
  if (skip_existing) {
    GlobalTasks::GlobalPrintFormated("Will keep existing undistorted images\r\n");
  } else {
    // Removed directly, never by a shell command built from the path; the
    // name is the numbered child of the export root, so nothing outside the
    // root goes (a link in its place is removed, not followed).
    std::error_code error;
    // The non-throwing overload is used and its error is dropped. A folder that cannot be made
    // afterwards is caught by CreateFolder below.
    std::filesystem::remove_all(folder, error);
  }

  // CMP-MVS keeps projections and photos together in data. CMVS splits them into txt and
  // visualize. The model folder is created before its children.
  const std::string projection_folder = folder + (cmp ? "/data" : "/txt");
  const std::string photo_folder = folder + (cmp ? "/data" : "/visualize");
  const std::string further_folder = folder + (cmp ? "/_tmp" : "/models");
  for (const std::string* f : {&folder, &projection_folder, &photo_folder, &further_folder})
    if (!GlobalUtil::CreateFolder(f->c_str())) return 0;

  const int cameras = camera_count();
  const int cores = std::max(1, GlobalConfig::param_compute_core_num);
  const int wanted = workspace->param_undistortion_thread_num;
  GlobalTasks::GlobalPrintFormated("Undistorting %d images in model #%d\r\n", cameras, model_index);
  GlobalTasks::GlobalPrintFormated("param_undistortion_thread_num = %d\r\n", wanted);
  int ok = 1;
  std::vector<std::string> photo_paths(cameras);
  {
    // Takes the requested count when it is at least 1 and below the core count; otherwise all
    // cores. With 8 cores, 0 gives 8, 3 gives 3 and 12 gives 8.
    PhotoThread pool(wanted >= 1 && wanted < cores ? wanted : cores);
    const int forward = workspace->param_projection_distortion;
    for (int i = 0; i < cameras; ++i) {
      // CMP-MVS numbers from 1 with five digits, CMVS from 0 with eight: the first camera is
      // "00001.jpg" or "00000000.jpg".
      const int number = cmp ? i + 1 : i;
      photo_paths[i] = photo_folder + Numbered(cmp ? "/%05d.jpg" : "/%08d.jpg", number);
      if (skip_existing && GlobalUtil::GetFileExistence(photo_paths[i].c_str(), kExistingPhotoBytes)) continue;
      const PMatrix& c = camera_matrices[camera_list[i]];
      const double k = forward ? c.radial_k1 / (c.focal * c.focal) : c.radial_k1;
      // photo_paths is declared outside the pool's scope, so these strings stay alive until the
      // workers are joined, whether or not the pool copies them.
      pool.UndistortPhotoMT(photo(camera_list[i]), k, forward, photo_paths[i].c_str(), 0);
    }

    // The text files are written while the workers undistort.
    std::ostringstream camera_file, list_file;
    PrepareStream(camera_file);
    // The header lists the fields ExportCameraEX writes, in the same order, and then the camera
    // count.
    camera_file << "# Camera parameter file. \n\n"
                << "# The format of each camera is as follows:\n"
                << "# Filename (of the undistorted image in visualize folder)\n"
                << "# Original filename\n"
                << "# Focal Length (of the undistorted image)\n"
                << "# 2-vec Principal Point (image center)\n"
                << "# 3-vec Translation T (as in P = K[R T])\n"
                << "# 3-vec Camera Position C (as in P = K[R -RC])\n"
                << "# 3-vec Axis Angle format of R\n"
                << "# 4-vec Quaternion format of R\n"
                << "# 3x3 Matrix format of R\n"
                << "# [Normalized radial distortion] = [radial distortion] * [focal length]^2\n"
                << "# 3-vec Lat/Lng/Alt from EXIF\n\n"
                << "# The nubmer of cameras in this reconstruction\n"
                << cameras << "\n\n";
    // The largest photo width and height go into mvs.ini.
    int width = 0, height = 0;
    // The loop ends at the first projection file that fails to write.
    for (int i = 0; i < cameras && ok; ++i) {
      const BasicImage& p = *photo(camera_list[i]);
      width = std::max(width, p.PhotoINFO::width);
      height = std::max(height, p.PhotoINFO::height);
      const int number = cmp ? i + 1 : i;
      const std::string name = Numbered(cmp ? "%05d.jpg" : "%08d.jpg", number);
      std::ostringstream projection;
      PrepareStream(projection);
      // Only CMVS projection files begin with a "CONTOUR" line.
      if (!cmp) projection << "CONTOUR\n";
      camera_file << name << "\n";
      // Both layouts list each photo as "visualize/" plus its number.
      list_file << "visualize/" << name << "\n";
      ExportCameraEX(camera_file, projection, i, 1.0);
      const std::string projection_path = projection_folder + Numbered(cmp ? "/%05d_P.txt" : "/%08d.txt", number);
      ok = WriteText(projection_path, projection.str());
    }
    // The && chains the writes: each file is written only when every earlier write succeeded.
    ok = ok && WriteText(folder + "/cameras_v2.txt", camera_file.str());
    ok = ok && WriteText(folder + "/list.txt", list_file.str());
    if (ok && cmp) {
      ok = WriteText(folder + "/mvs.ini", MvsIni(folder + "/", cameras, width, height));
      if (ok) GlobalTasks::GlobalPrintFormated("mvs.ini generated for CMP-MVS.\r\n");
    }
    // The result of this call is not used. The existence check after the workers are joined looks
    // for the file instead.
    if (ok) SaveBundlerOut((folder + "/bundle.rd.out").c_str(), 1);
    // Leaving the scope joins the workers: every photo is written after it.
  }
  // This return comes after the pool's scope ends, so no worker is still writing.
  if (!ok) return 0;

  // The dense programs cannot work on a partial folder; say what is missing
  // rather than let them fail later.
  std::vector<std::string> required = photo_paths;
  // A photo whose undistortion failed leaves no file and is reported here. Only the first missing
  // file is named before 0 is returned.
  required.push_back(folder + "/bundle.rd.out");
  for (const std::string& path : required) {
    if (GlobalUtil::GetFileExistence(path.c_str())) continue;
    GlobalTasks::GlobalPrintFormated("ERROR: %s was not written\r\n", path.c_str());
    return 0;
  }
  return 1;
}
