/*
 * Parses EXIF independently of the program's reader so tests can check the writer against the
 * format. FirstApp1 cuts the first APP1 payload out of a JPEG file, and ProbeExifPayload checks
 * its Exif and TIFF headers. WalkIfd then follows directory entries, recursing into the EXIF and
 * GPS sub-directories, and fills an ExifProbe. ExifProbe's helpers turn the raw fields into
 * pixels, signed degrees and signed metres for comparison. Reader's accessors check bounds and
 * return 0 when data runs short.
 */
#ifndef KORV_TOOLS_SYNTH_TESTS_EXIFPROBE_H_
#define KORV_TOOLS_SYNTH_TESTS_EXIFPROBE_H_

// A small, independent EXIF walker for the tests: it reads what the
// program's reader takes from a photo (focal length and focal plane, EXIF
// image size, GPS) so the writer is checked against the format, not itself.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct ExifProbe {
  bool exif = false;
  double focal_mm = 0, x_res = 0, y_res = 0;
  int unit = 0, exif_width = 0, exif_height = 0, focal_35mm = 0;
  bool gps = false;
  char lat_ref = 0, lon_ref = 0;
  double lat[3] = {0, 0, 0}, lon[3] = {0, 0, 0};
  int alt_ref = 0;
  double alt = 0;

  // Focal length in pixels the way the program derives it: focal-plane
  // resolution times millimetres over millimetres per unit, the millimetres
  // held in single precision.
  double FocalPixels() const {
    // Millimetres per resolution unit: 2 inches, 3 centimetres, 4 millimetres, 5 micrometres. Unit
    // 4 with x_res 200 per mm and focal 4.6 mm gives about 200 * 4.6 / 1 = 920 pixels.
    static const double kUnitMm[6] = {0, 0, 25.4, 10, 1, 0.001};
    if (unit < 1 || unit > 5 || kUnitMm[unit] == 0) return 0;
    return x_res * static_cast<double>(static_cast<float>(focal_mm)) / kUnitMm[unit];
  }
  // Degrees, minutes and seconds become signed degrees: 47, 22, 36.84 with 'N' gives 47.3769.
  double Latitude() const { return (lat_ref == 'S' ? -1 : 1) * (lat[0] + lat[1] / 60 + lat[2] / 3600); }
  double Longitude() const { return (lon_ref == 'W' ? -1 : 1) * (lon[0] + lon[1] / 60 + lon[2] / 3600); }
  // A nonzero reference marks an altitude below sea level.
  double Altitude() const { return alt_ref ? -alt : alt; }
};

namespace exif_probe {

// tiff points at the TIFF header, all offsets are relative to it, and motorola selects big-endian
// byte order.
struct Reader {
  const unsigned char* tiff;
  size_t size;
  bool motorola;
  // Written as n <= size - at after at <= size, so at + n is never computed and cannot overflow.
  bool ok(size_t at, size_t n) const { return at <= size && n <= size - at; }
  uint32_t U16(size_t at) const {
    if (!ok(at, 2)) return 0;
    return motorola ? (tiff[at] << 8) | tiff[at + 1] : tiff[at] | (tiff[at + 1] << 8);
  }
  uint32_t U32(size_t at) const {
    if (!ok(at, 4)) return 0;
    return motorola ? (uint32_t(U16(at)) << 16) | U16(at + 2) : U16(at) | (uint32_t(U16(at + 2)) << 16);
  }
  // Formats 1 and 7 read one byte, 3 a 16-bit word, 4 a 32-bit word, and 5 a rational of two
  // 32-bit words read as signed, giving 0 for a zero denominator. Other formats give 0.
  double Value(size_t at, int format) const {
    switch (format) {
      case 1: case 7: return ok(at, 1) ? tiff[at] : 0;
      case 3: return U16(at);
      case 4: return U32(at);
      case 5: {
        const int32_t n = static_cast<int32_t>(U32(at)), d = static_cast<int32_t>(U32(at + 4));
        return d == 0 ? 0.0 : static_cast<double>(n) / d;
      }
      default: return 0;
    }
  }
};

inline void WalkIfd(const Reader& r, size_t start, int depth, bool gps_dir, ExifProbe* out) {
  // Bytes per value for TIFF field types 1 to 12.
  static const int kSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  // The depth limit stops offsets that point back at an enclosing directory from recursing without
  // end.
  if (depth > 4 || !r.ok(start, 2)) return;
  const uint32_t n = r.U16(start);
  for (uint32_t i = 0; i < n; ++i) {
    // Each entry is 12 bytes after the 2-byte count: tag, format, count, then a 4-byte value or
    // offset.
    const size_t entry = start + 2 + 12 * i;
    if (!r.ok(entry, 12)) return;
    const uint32_t tag = r.U16(entry), format = r.U16(entry + 2), count = r.U32(entry + 4);
    if (format < 1 || format > 12 || count > 65536) continue;
    const size_t bytes = static_cast<size_t>(count) * kSize[format];
    // Values longer than 4 bytes sit at the offset stored in the entry; shorter ones sit inline in
    // the entry.
    const size_t at = bytes > 4 ? r.U32(entry + 8) : entry + 8;
    if (!r.ok(at, bytes)) continue;
    if (gps_dir) {
      if (tag == 1) out->lat_ref = static_cast<char>(r.tiff[at]);
      if (tag == 3) out->lon_ref = static_cast<char>(r.tiff[at]);
      if (tag == 5) out->alt_ref = r.tiff[at];
      if (tag == 6) out->alt = r.Value(at, format);
      // Latitude and longitude each take three values: degrees, minutes and seconds.
      for (int k = 0; k < 3 && (tag == 2 || tag == 4) && count >= 3; ++k)
        (tag == 2 ? out->lat : out->lon)[k] = r.Value(at + k * kSize[format], format);
      continue;
    }
    const double v = r.Value(at, format);
    if (tag == 37386) out->focal_mm = v;
    if (tag == 41486) out->x_res = v;
    if (tag == 41487) out->y_res = v;
    if (tag == 41488) out->unit = static_cast<int>(v);
    if (tag == 41989) out->focal_35mm = static_cast<int>(v);
    if (tag == 40962) out->exif_width = static_cast<int>(v);
    if (tag == 40963) out->exif_height = static_cast<int>(v);
    if (tag == 34665) WalkIfd(r, r.U32(entry + 8), depth + 1, false, out);
    if (tag == 34853) {
      // The GPS directory counts as present only when it holds at least two entries.
      out->gps = r.U16(r.U32(entry + 8)) >= 2;
      WalkIfd(r, r.U32(entry + 8), depth + 1, true, out);
    }
  }
}

}  // namespace exif_probe

// Parses an APP1 payload ("Exif", two zeros, TIFF).
inline ExifProbe ProbeExifPayload(const std::vector<unsigned char>& payload) {
  ExifProbe out;
  // 14 bytes covers the 6-byte Exif marker plus the 8-byte TIFF header of byte order, magic 42 and
  // first directory offset.
  if (payload.size() < 14 || std::string(payload.begin(), payload.begin() + 6) != std::string("Exif\0\0", 6)) return out;
  exif_probe::Reader r{payload.data() + 6, payload.size() - 6, payload[6] == 'M'};
  if ((payload[6] != 'I' && payload[6] != 'M') || r.U16(2) != 42) return out;
  out.exif = true;
  exif_probe::WalkIfd(r, r.U32(4), 0, false, &out);
  return out;
}

// The first APP1 payload of a JPEG file, empty when there is none.
inline std::vector<unsigned char> FirstApp1(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Segments start after the 2-byte start-of-image marker.
  size_t at = 2;
  if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return {};
  while (at + 4 <= file.size() && file[at] == 0xFF) {
    const int marker = file[at + 1];
    const size_t length = (file[at + 2] << 8) | file[at + 3];
    // Stops at start of scan, where entropy-coded data follows, or at a length that runs past the
    // end of the file.
    if (marker == 0xDA || length < 2 || at + 2 + length > file.size()) break;
    // The length counts its own two bytes: a segment of length 100 at offset 2 gives payload bytes
    // 6 to 103, 98 in all.
    if (marker == 0xE1) return std::vector<unsigned char>(file.begin() + at + 4, file.begin() + at + 2 + length);
    at += 2 + length;
  }
  return {};
}

#endif  // KORV_TOOLS_SYNTH_TESTS_EXIFPROBE_H_
