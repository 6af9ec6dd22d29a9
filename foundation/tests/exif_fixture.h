// Builds EXIF payloads (the APP1 data after its length field) and JPEG files
// that carry them, for the EXIF and JPEG reader tests.
#ifndef KORV_FOUNDATION_TESTS_EXIF_FIXTURE_H_
#define KORV_FOUNDATION_TESTS_EXIF_FIXTURE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace exif_fixture {

// One directory entry in the TIFF layout: tag, TIFF format code, count of components, and the raw
// value.
struct Entry {
  uint16_t tag;
  uint16_t format;
  uint32_t count;
  std::vector<uint8_t> value;  // in file byte order; more than 4 bytes go to the data area
  // When this is 0 or more, Build ignores value and writes the start offset of that directory,
  // which is how sub-directories are linked.
  int points_to = -1;  // index of a directory whose offset becomes the value
};

class Builder {
 public:
  // true gives the big-endian "MM" layout, false the little-endian "II" one. Every multi-byte
  // value the builder writes follows this choice.
  explicit Builder(bool motorola) : mm_(motorola) {}

  // Directory 0 is the first IFD; others are reached through pointer entries.
  int AddDirectory() {
    dirs_.emplace_back();
    return (int)dirs_.size() - 1;
  }
  void Add(int dir, Entry e) { dirs_[dir].push_back(std::move(e)); }

  std::vector<uint8_t> U16(unsigned v) const {
    return mm_ ? std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)} : std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)};
  }
  std::vector<uint8_t> U32(uint32_t v) const {
    std::vector<uint8_t> b(4);
    // Example: for 0x01020304, Motorola order gives bytes 01 02 03 04 and Intel order gives 04 03
    // 02 01.
    for (int i = 0; i < 4; ++i) b[mm_ ? 3 - i : i] = uint8_t(v >> (8 * i));
    return b;
  }
  // Each pair takes 8 bytes, numerator first. Negative values keep their two's-complement bits, so
  // the same bytes also serve signed rationals.
  std::vector<uint8_t> Rationals(std::initializer_list<std::pair<int32_t, int32_t>> values) const {
    std::vector<uint8_t> b;
    for (auto& r : values) {
      auto n = U32((uint32_t)r.first), d = U32((uint32_t)r.second);
      b.insert(b.end(), n.begin(), n.end());
      b.insert(b.end(), d.begin(), d.end());
    }
    return b;
  }

  // Format codes follow TIFF: 3 is short, 4 long, 5 rational, 2 ASCII. A short is padded to fill
  // the 4-byte value field.
  Entry Short(uint16_t tag, unsigned v) const { return {tag, 3, 1, Pad(U16(v))}; }
  Entry Long(uint16_t tag, uint32_t v) const { return {tag, 4, 1, U32(v)}; }
  Entry Rational(uint16_t tag, int32_t num, int32_t den) const { return {tag, 5, 1, Rationals({{num, den}})}; }
  Entry Ascii(uint16_t tag, const char* text) const {
    // The terminating NUL is included, and it is counted in the entry's count.
    std::vector<uint8_t> b(text, text + strlen(text) + 1);
    uint32_t count = (uint32_t)b.size();
    return {tag, 2, count, Pad(b)};
  }
  Entry Pointer(uint16_t tag, int dir) const {
    Entry e{tag, 4, 1, U32(0)};
    e.points_to = dir;
    return e;
  }

  // "Exif\0\0" + TIFF header + directories, each followed by its data area.
  std::vector<uint8_t> Build() const {
    // An empty builder still gets one directory with no entries, so the header's first-directory
    // offset always points at a real count field.
    if (dirs_.empty()) {
      Builder with_one(*this);
      with_one.AddDirectory();
      return with_one.Build();
    }
    std::vector<size_t> start(dirs_.size());
    // Offsets are counted from the TIFF header that follows "Exif\0\0", and the first directory
    // comes straight after the 8-byte header.
    size_t at = 8;
    for (size_t d = 0; d < dirs_.size(); ++d) {
      start[d] = at;
      // Each directory takes a 2-byte count, 12 bytes per entry and a 4-byte link to the next
      // directory, followed by its data area. Example: two entries, one of them an 8-byte
      // rational, give 2 + 24 + 4 + 8 = 38 bytes.
      at += 2 + 12 * dirs_[d].size() + 4;
      for (auto& e : dirs_[d])
        if (e.value.size() > 4) at += e.value.size();
    }
    // Zero-filling leaves every next-directory link at 0, so every chain of directories ends after
    // one.
    std::vector<uint8_t> tiff(at, 0);
    auto put = [&](size_t pos, const std::vector<uint8_t>& b) { memcpy(&tiff[pos], b.data(), b.size()); };
    put(0, mm_ ? std::vector<uint8_t>{'M', 'M'} : std::vector<uint8_t>{'I', 'I'});
    put(2, U16(42));
    put(4, U32((uint32_t)start[0]));
    for (size_t d = 0; d < dirs_.size(); ++d) {
      size_t pos = start[d];
      put(pos, U16((unsigned)dirs_[d].size()));
      size_t data = pos + 2 + 12 * dirs_[d].size() + 4;
      for (size_t i = 0; i < dirs_[d].size(); ++i) {
        const Entry& e = dirs_[d][i];
        size_t p = pos + 2 + 12 * i;
        put(p, U16(e.tag));
        put(p + 2, U16(e.format));
        put(p + 4, U32(e.count));
        if (e.points_to >= 0) {
          put(p + 8, U32((uint32_t)start[e.points_to]));
        } else if (e.value.size() > 4) {
          put(p + 8, U32((uint32_t)data));
          put(data, e.value);
          data += e.value.size();
        } else {
          // A value of 4 bytes or fewer is stored in the entry itself. Bytes it does not fill stay
          // zero.
          put(p + 8, e.value);
        }
      }
    }
    std::vector<uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return payload;
  }

 private:
  static std::vector<uint8_t> Pad(std::vector<uint8_t> b) {
    if (b.size() < 4) b.resize(4, 0);
    return b;
  }
  bool mm_;
  std::vector<std::vector<Entry>> dirs_;
};

// A payload with GPS position lat d/m/s ref, lon d/m/s ref, altitude.
inline std::vector<uint8_t> GpsPayload(bool motorola, char lat_ref, std::pair<int, int> lat_deg, int lat_min,
                                       char lon_ref, int lon_deg, int lon_min, int altitude_dm, bool below) {
  Builder b(motorola);
  int ifd0 = b.AddDirectory();
  int gps = b.AddDirectory();
  // 34853 is the EXIF GPS directory pointer tag.
  b.Add(ifd0, b.Pointer(34853, gps));
  char lat_text[2] = {lat_ref, 0}, lon_text[2] = {lon_ref, 0};
  b.Add(gps, b.Ascii(1, lat_text));
  // lat_deg is a whole pair, so a test can give the degrees as 0/1 and check the sign of zero. The
  // seconds are always 0.
  b.Add(gps, {2, 5, 3, b.Rationals({lat_deg, {lat_min, 1}, {0, 1}})});
  b.Add(gps, b.Ascii(3, lon_text));
  b.Add(gps, {4, 5, 3, b.Rationals({{lon_deg, 1}, {lon_min, 1}, {0, 1}})});
  // The altitude reference byte is 1 when below sea level.
  b.Add(gps, {5, 1, 1, {uint8_t(below ? 1 : 0), 0, 0, 0}});
  // altitude_dm/10 is the altitude in metres, so 345 becomes 34.5.
  b.Add(gps, b.Rational(6, altitude_dm, 10));
  return b.Build();
}

// The APP1 segment as BitmapRGBI::SaveJPEG takes it: length field first.
inline std::vector<uint8_t> Segment(const std::vector<uint8_t>& payload) {
  // The big-endian length counts its own two bytes. Example: a 100-byte payload gives 0x00 0x66.
  std::vector<uint8_t> s = {uint8_t((payload.size() + 2) >> 8), uint8_t((payload.size() + 2) & 0xFF)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

}  // namespace exif_fixture

#endif  // KORV_FOUNDATION_TESTS_EXIF_FIXTURE_H_
