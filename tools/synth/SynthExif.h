#ifndef KORV_TOOLS_SYNTH_SYNTHEXIF_H_
#define KORV_TOOLS_SYNTH_SYNTHEXIF_H_

#include <vector>

#include "tools/synth/SynthMath.h"

// What a synthetic photo says about itself in EXIF.
struct SynthExifInfo {
  int width = 0, height = 0;  // also written as the EXIF image size
  double focal_pixels = 0;    // written as millimetres on a 36 mm wide focal plane
  int has_gps = 0;
  double latitude = 0, longitude = 0, altitude = 0;  // degrees (negative south, west), metres
};

// The payload of an APP1 segment (what follows the segment length): "Exif",
// two zero bytes and a little-endian TIFF structure with IFD0, the EXIF
// directory (focal length, focal-plane resolution in pixels per millimetre,
// 35 mm equivalent, image size) and, when asked, the GPS directory.
std::vector<unsigned char> BuildExifSegment(const SynthExifInfo& info);

// Where the scene lies on the earth: local metres x east, y north, z up from
// the origin, each scene unit `scale` metres.
struct SynthGeoOrigin {
  double latitude = 47.3769, longitude = 8.5417, altitude = 400.0;
  double scale = 1.0;
};

// WGS84 earth-centred coordinates of a geodetic position and back.
SynthVec3 GeodeticToEcef(double latitude, double longitude, double altitude);
void EcefToGeodetic(const SynthVec3& ecef, double* latitude, double* longitude, double* altitude);
// Geodetic position of a scene point.
void SceneToGeodetic(const SynthGeoOrigin& origin, const SynthVec3& point, double* latitude, double* longitude,
                     double* altitude);

#endif  // KORV_TOOLS_SYNTH_SYNTHEXIF_H_
