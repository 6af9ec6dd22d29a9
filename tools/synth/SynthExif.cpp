/*
 * Builds an Exif payload: the "Exif" identifier plus a little-endian TIFF structure with IFD0, an
 * Exif sub-IFD and an optional GPS sub-IFD. Entries are serialised first. Every pointer entry is a
 * fixed 4 bytes, so each IFD's size and each offset is known before any bytes are written. The
 * file also converts between geodetic coordinates and earth-centred Cartesian ones on an
 * ellipsoid, and maps scene points through a local east-north-up frame.
 */
#include "tools/synth/SynthExif.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

// Radians per degree. The next two constants are the ellipsoid's semi-major axis in metres and one
// minus its squared eccentricity.
const double kDegree = 0.017453292519943295;
const double kSemiMajor = 6378137.0;
const double kOneMinusE2 = 0.9933056200196506;

// TIFF field type codes, whose element sizes are 1, 1, 2, 4, 8 and 1 bytes.
enum { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  // Values are kept already serialised. Those of up to 4 bytes are stored inline in the entry, and
  // longer ones go to the data area after the IFD.
  std::vector<unsigned char> value;  // little-endian bytes, count * type size
};

void Put16(std::vector<unsigned char>* out, uint32_t v) {
  out->push_back(v & 0xFF);
  out->push_back((v >> 8) & 0xFF);
}

void Put32(std::vector<unsigned char>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back((v >> (8 * i)) & 0xFF);
}

TiffEntry ShortEntry(uint16_t tag, uint32_t v) {
  TiffEntry e{tag, kShort, 1, {}};
  Put16(&e.value, v);
  return e;
}

TiffEntry LongEntry(uint16_t tag, uint32_t v) {
  TiffEntry e{tag, kLong, 1, {}};
  Put32(&e.value, v);
  return e;
}

// Numerators stay below 2^31: readers take rationals as signed numbers.
TiffEntry RationalEntry(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
  TiffEntry e{tag, kRational, static_cast<uint32_t>(values.size()), {}};
  for (const auto& v : values) {
    Put32(&e.value, v.first);
    Put32(&e.value, v.second);
  }
  return e;
}

TiffEntry AsciiEntry(uint16_t tag, const std::string& text) {
  // The count includes the terminating NUL. "N" therefore has a count of 2 and fits inline.
  TiffEntry e{tag, kAscii, static_cast<uint32_t>(text.size() + 1), {}};
  e.value.assign(text.begin(), text.end());
  e.value.push_back(0);
  return e;
}

TiffEntry BytesEntry(uint16_t tag, uint16_t type, const std::vector<unsigned char>& bytes) {
  return TiffEntry{tag, type, static_cast<uint32_t>(bytes.size()), bytes};
}

size_t IfdSize(const std::vector<TiffEntry>& entries) {
  // The fixed part is 2 bytes of count, 12 per entry and 4 for the next-IFD pointer; out-of-line
  // values are padded to even size. Three entries with one 9-byte string give 42 + 10 = 52.
  size_t size = 2 + 12 * entries.size() + 4;
  for (const TiffEntry& e : entries)
    if (e.value.size() > 4) size += (e.value.size() + 1) & ~size_t(1);
  return size;
}

// Appends one IFD that starts at `offset` from the TIFF header, its long
// values right after it.
void WriteIfd(std::vector<TiffEntry> entries, uint32_t offset, std::vector<unsigned char>* out) {
  // TIFF needs entries in ascending tag order. The vector is taken by value, so sorting leaves the
  // caller's copy alone.
  std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  // Out-of-line values start right after the fixed part, at the same place IfdSize assumes.
  uint32_t data = offset + static_cast<uint32_t>(2 + 12 * entries.size() + 4);
  std::vector<unsigned char> tail;
  Put16(out, static_cast<uint32_t>(entries.size()));
  for (const TiffEntry& e : entries) {
    Put16(out, e.tag);
    Put16(out, e.type);
    Put32(out, e.count);
    if (e.value.size() <= 4) {
      std::vector<unsigned char> inline_value = e.value;
      // Short inline values are left-aligned and zero-padded to 4 bytes.
      inline_value.resize(4, 0);
      out->insert(out->end(), inline_value.begin(), inline_value.end());
    } else {
      Put32(out, data + static_cast<uint32_t>(tail.size()));
      tail.insert(tail.end(), e.value.begin(), e.value.end());
      // Padding keeps every following value at an even offset and matches the rounding in IfdSize.
      if (tail.size() & 1) tail.push_back(0);
    }
  }
  Put32(out, 0);  // no next IFD
  out->insert(out->end(), tail.begin(), tail.end());
}

std::vector<std::pair<uint32_t, uint32_t>> DegreesMinutesSeconds(double degrees) {
  // Seconds to a millionth, carried so that no field reaches 60.
  const long long micro = std::llround(std::fabs(degrees) * 3600.0 * 1e6);
  const long long d = micro / 3600000000LL, rest = micro % 3600000000LL;
  return {{static_cast<uint32_t>(d), 1},
          {static_cast<uint32_t>(rest / 60000000LL), 1},
          {static_cast<uint32_t>(rest % 60000000LL), 1000000}};
}

}  // namespace

std::vector<unsigned char> BuildExifSegment(const SynthExifInfo& info) {
  const int long_side = std::max(info.width, info.height);
  std::vector<TiffEntry> ifd0 = {AsciiEntry(271, "Korvantis"), AsciiEntry(272, "synth"), ShortEntry(274, 1)};
  std::vector<TiffEntry> exif = {BytesEntry(36864, kUndefined, {'0', '2', '3', '0'}),
                                 LongEntry(40962, static_cast<uint32_t>(info.width)),
                                 LongEntry(40963, static_cast<uint32_t>(info.height))};
  // Focal entries are written only when both the focal length and the image size are positive.
  if (info.focal_pixels > 0 && long_side > 0) {
    // A 36 mm focal plane across the longer side: the resolution is exact as a
    // fraction, and the focal length in millimetres times it gives pixels.
    uint32_t scale = 1000;
    while (scale > 1 && info.focal_pixels * 36.0 * scale > 2147483647.0) scale /= 10;
    exif.push_back(RationalEntry(37386, {{static_cast<uint32_t>(std::llround(info.focal_pixels * 36.0 * scale)),
                                          static_cast<uint32_t>(long_side) * scale}}));
    // Both resolutions are long_side / 36 px per millimetre, so 27 mm × 4000/36 gives back 3000
    // px.
    exif.push_back(RationalEntry(41486, {{static_cast<uint32_t>(long_side), 36}}));
    exif.push_back(RationalEntry(41487, {{static_cast<uint32_t>(long_side), 36}}));
    exif.push_back(ShortEntry(41488, 4));  // millimetres
    // The same millimetre value, rounded to a whole number: 3000 × 36 / 4000 = 27.
    exif.push_back(ShortEntry(41989, static_cast<uint32_t>(std::lround(info.focal_pixels * 36.0 / long_side))));
  }
  std::vector<TiffEntry> gps;
  if (info.has_gps) {
    gps.push_back(BytesEntry(0, kByte, {2, 3, 0, 0}));
    // signbit also catches −0.0, so a negative zero still gets a southern or western reference.
    gps.push_back(AsciiEntry(1, std::signbit(info.latitude) ? "S" : "N"));
    gps.push_back(RationalEntry(2, DegreesMinutesSeconds(info.latitude)));
    gps.push_back(AsciiEntry(3, std::signbit(info.longitude) ? "W" : "E"));
    gps.push_back(RationalEntry(4, DegreesMinutesSeconds(info.longitude)));
    // Altitude is stored as an absolute value in thousandths, with a flag byte of 1 marking a
    // value below zero.
    gps.push_back(BytesEntry(5, kByte, {static_cast<unsigned char>(info.altitude < 0 ? 1 : 0)}));
    gps.push_back(RationalEntry(6, {{static_cast<uint32_t>(std::llround(std::fabs(info.altitude) * 1000.0)), 1000}}));
  }

  // Pointer entries are 4-byte values, so the sizes are known before the offsets.
  ifd0.push_back(LongEntry(34665, 0));
  // Placeholders of 0 make IfdSize count the pointer entries before their targets are known.
  if (info.has_gps) ifd0.push_back(LongEntry(34853, 0));
  // The 8-byte TIFF header comes first, then IFD0, then the Exif IFD and then the GPS IFD.
  const uint32_t exif_offset = 8 + static_cast<uint32_t>(IfdSize(ifd0));
  const uint32_t gps_offset = exif_offset + static_cast<uint32_t>(IfdSize(exif));
  for (TiffEntry& e : ifd0) {
    // The placeholders are replaced with real offsets of the same size, so no earlier size
    // changes.
    if (e.tag == 34665) e = LongEntry(34665, exif_offset);
    if (e.tag == 34853) e = LongEntry(34853, gps_offset);
  }

  // "II" marks little-endian order and 42 is the TIFF magic number; the first IFD sits at offset
  // 8.
  std::vector<unsigned char> tiff = {'I', 'I', 42, 0};
  Put32(&tiff, 8);
  WriteIfd(ifd0, 8, &tiff);
  WriteIfd(exif, exif_offset, &tiff);
  if (info.has_gps) WriteIfd(gps, gps_offset, &tiff);

  static const unsigned char kIdentifier[6] = {'E', 'x', 'i', 'f', 0, 0};
  // TIFF offsets count from the TIFF header, so prepending the identifier leaves them valid.
  std::vector<unsigned char> payload(sizeof(kIdentifier) + tiff.size());
  std::copy(kIdentifier, kIdentifier + sizeof(kIdentifier), payload.begin());
  std::copy(tiff.begin(), tiff.end(), payload.begin() + sizeof(kIdentifier));
  return payload;
}

SynthVec3 GeodeticToEcef(double latitude, double longitude, double altitude) {
  const double phi = latitude * kDegree, lambda = longitude * kDegree;
  // q = 1/√(1 − e²sin²φ), since cos² + (1 − e²)sin² = 1 − e²sin². The prime-vertical radius is
  // then a·q, so latitude 0, longitude 0 and altitude 0 give (a, 0, 0).
  const double q = 1.0 / std::sqrt(std::cos(phi) * std::cos(phi) + kOneMinusE2 * std::sin(phi) * std::sin(phi));
  return {(kSemiMajor * q + altitude) * std::cos(phi) * std::cos(lambda),
          (kSemiMajor * q + altitude) * std::cos(phi) * std::sin(lambda),
          (kSemiMajor * kOneMinusE2 * q + altitude) * std::sin(phi)};
}

void EcefToGeodetic(const SynthVec3& ecef, double* latitude, double* longitude, double* altitude) {
  const double e2 = 1.0 - kOneMinusE2;
  const double p = std::hypot(ecef.x, ecef.y);
  double phi = std::atan2(ecef.z, p * kOneMinusE2), h = 0.0;
  // Fixed-point iteration; converges to well below a millimetre away from the poles.
  for (int i = 0; i < 12; ++i) {
    const double s = std::sin(phi);
    const double n = kSemiMajor / std::sqrt(1.0 - e2 * s * s);
    h = p / std::cos(phi) - n;
    phi = std::atan2(ecef.z, p * (1.0 - e2 * n / (n + h)));
  }
  *latitude = phi / kDegree;
  *longitude = std::atan2(ecef.y, ecef.x) / kDegree;
  *altitude = h;
}

void SceneToGeodetic(const SynthGeoOrigin& origin, const SynthVec3& point, double* latitude, double* longitude,
                     double* altitude) {
  const double phi = origin.latitude * kDegree, lambda = origin.longitude * kDegree;
  // Unit east, north and up vectors at the origin in earth-centred coordinates.
  const SynthVec3 east(-std::sin(lambda), std::cos(lambda), 0.0);
  const SynthVec3 north(-std::sin(phi) * std::cos(lambda), -std::sin(phi) * std::sin(lambda), std::cos(phi));
  const SynthVec3 up(std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi));
  // The point is scaled first, then scene x runs east, y north and z up from the origin's
  // position.
  const SynthVec3 local = origin.scale * point;
  const SynthVec3 ecef = GeodeticToEcef(origin.latitude, origin.longitude, origin.altitude) + local.x * east +
                         local.y * north + local.z * up;
  EcefToGeodetic(ecef, latitude, longitude, altitude);
}
