/*
 * Tests the EXIF reader through both entry points. Read calls cc_process_EXIF and collects the
 * focal lengths in pixels, the image size and the GPS values. Parse calls process_EXIF and returns
 * the full ExifImageInfo. The payloads come from exif_fixture::Builder, and the parameterised
 * tests run once in each byte order. Later tests feed damaged, truncated and randomly altered
 * payloads and check which outputs are left at their -1 start values. The last tests call the
 * byte-order and date helpers directly.
 */
#include "foundation/exif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/tests/exif_fixture.h"

namespace {

using exif_fixture::Builder;

// The -1 start values let a test tell an output the reader left alone from one it wrote.
struct Focal {
  int returned = -1;
  double fx = -1, fy = -1;
  int width = -1, height = -1;
  double gps[7] = {-1, -1, -1, -1, -1, -1, -1};
};

// Runs the reader on an exactly sized heap copy, so that any read past the
// payload is caught by the address sanitizer.
Focal Read(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> copy(payload);
  Focal f;
  // The return value is 0 when the data is not taken as EXIF and 1 when it is.
  f.returned = cc_process_EXIF(copy.data(), (int)copy.size(), &f.fx, &f.fy, &f.width, &f.height, f.gps);
  return f;
}

ExifImageInfo Parse(const std::vector<uint8_t>& payload) {
  // Two zero bytes sit where the segment's length field goes, ahead of "Exif".
  std::vector<uint8_t> section(2, 0);
  section.insert(section.end(), payload.begin(), payload.end());
  ExifImageInfo info;
  EXPECT_EQ(1, process_EXIF(section.data(), (unsigned)section.size(), &info));
  return info;
}

// The parameter is true for Motorola order and false for Intel order.
class ExifByteOrder : public ::testing::TestWithParam<bool> {};

// Tag 37386 is the focal length (5 mm), 41486 and 41487 are the focal-plane resolutions, and 41488
// = 2 sets the unit to inches. So fx = 4000 px/inch × 5 mm / 25.4 mm/inch ≈ 787.4. The width is
// stored as a short and the height as a long, so both formats are read.
TEST_P(ExifByteOrder, FocalFromFocalPlaneResolution) {
  Builder b(GetParam());
  int ifd0 = b.AddDirectory(), sub = b.AddDirectory();
  b.Add(ifd0, b.Ascii(271, "Canon"));
  b.Add(ifd0, b.Pointer(34665, sub));
  b.Add(sub, b.Rational(37386, 5, 1));
  b.Add(sub, b.Short(40962, 4000));
  b.Add(sub, b.Long(40963, 3000));
  b.Add(sub, b.Rational(41486, 4000, 1));
  b.Add(sub, b.Rational(41487, 2000, 1));
  b.Add(sub, b.Short(41488, 2));
  Focal f = Read(b.Build());
  EXPECT_EQ(1, f.returned);
  EXPECT_DOUBLE_EQ(4000 * 5 / 25.4, f.fx);
  EXPECT_DOUBLE_EQ(2000 * 5 / 25.4, f.fy);
  EXPECT_EQ(4000, f.width);
  EXPECT_EQ(3000, f.height);
  EXPECT_EQ(-1, f.gps[0]) << "no GPS directory leaves the position alone";
}

// Unit 1 gives no absolute size, so the resolution cannot be used and the 35 mm equivalent of 28
// (tag 41989) is used instead: 28 × 4000 px / 36 mm ≈ 3111.1.
TEST_P(ExifByteOrder, FocalFrom35mmEquivalentWithoutUnit) {
  Builder b(GetParam());
  int ifd0 = b.AddDirectory(), sub = b.AddDirectory();
  b.Add(ifd0, b.Pointer(34665, sub));
  b.Add(sub, b.Rational(37386, 5, 1));
  b.Add(sub, b.Rational(41486, 4000, 1));
  b.Add(sub, b.Rational(41487, 4000, 1));
  b.Add(sub, b.Short(41488, 1));
  b.Add(sub, b.Short(41989, 28));
  b.Add(sub, b.Short(40962, 4000));
  b.Add(sub, b.Short(40963, 3000));
  Focal f = Read(b.Build());
  EXPECT_DOUBLE_EQ(28 * 4000 / 36.0, f.fx);
  EXPECT_DOUBLE_EQ(28 * 4000 / 36.0, f.fy);
}

// A sensor width of 4000 px at 4000 px/inch is 1 inch, or 25.4 mm. The 35 mm equivalent is then 5
// × 36 / 25.4 ≈ 7.09, stored as 7. No tag 271 is present, so the make stays empty.
TEST_P(ExifByteOrder, Derives35mmEquivalentFromSensorWidth) {
  Builder b(GetParam());
  int ifd0 = b.AddDirectory(), sub = b.AddDirectory();
  b.Add(ifd0, b.Pointer(34665, sub));
  b.Add(sub, b.Rational(37386, 5, 1));
  b.Add(sub, b.Rational(41486, 4000, 1));
  b.Add(sub, b.Short(41488, 2));
  b.Add(sub, b.Short(40962, 4000));
  ExifImageInfo info = Parse(b.Build());
  EXPECT_EQ(GetParam() ? 1 : 0, info.motorola_order);
  EXPECT_FLOAT_EQ(25.4f, info.ccd_width);
  EXPECT_EQ(7, info.focal_length_35mm);
  EXPECT_STREQ("", info.camera_make);
}

// gps[0..2] hold latitude degrees, minutes and seconds, gps[3..5] longitude, and gps[6] the
// altitude in metres. South, west and below sea level negate the degrees or the altitude.
TEST_P(ExifByteOrder, GpsPositionKeepsHemisphereInSignOfDegrees) {
  ExifImageInfo north = Parse(exif_fixture::GpsPayload(GetParam(), 'N', {0, 1}, 30, 'E', 13, 24, 345, false));
  EXPECT_EQ(1, north.gps_valid);
  EXPECT_EQ(0.0, north.gps[0]);
  EXPECT_FALSE(std::signbit(north.gps[0]));
  EXPECT_EQ(30.0, north.gps[1]);
  EXPECT_EQ(13.0, north.gps[3]);
  EXPECT_EQ(24.0, north.gps[4]);
  EXPECT_DOUBLE_EQ(34.5, north.gps[6]);

  ExifImageInfo south = Parse(exif_fixture::GpsPayload(GetParam(), 'S', {0, 1}, 30, 'W', 70, 0, 120, true));
  // Zero degrees south comes out as -0.0, which compares equal to 0 but keeps its sign bit.
  EXPECT_TRUE(std::signbit(south.gps[0])) << "0 degrees south must stay south";
  EXPECT_EQ(-70.0, south.gps[3]);
  EXPECT_DOUBLE_EQ(-12.0, south.gps[6]);

  // An unknown hemisphere letter marks the whole position invalid.
  ExifImageInfo unknown = Parse(exif_fixture::GpsPayload(GetParam(), '?', {52, 1}, 0, 'E', 13, 0, 0, false));
  EXPECT_EQ(0, unknown.gps_valid);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ExifByteOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "MM" : "II"; });

// A segment without the EXIF identifier returns 0 and leaves every output untouched.
TEST(Exif, OtherAppSegmentsChangeNothing) {
  const char xmp[] = "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>";
  Focal f = Read(std::vector<uint8_t>(xmp, xmp + sizeof(xmp)));
  EXPECT_EQ(0, f.returned);
  EXPECT_EQ(-1, f.fx);
  EXPECT_EQ(-1, f.width);

  // EXIF identifier but a wrong byte order mark or TIFF magic.
  std::vector<uint8_t> bad_order = Builder(false).Build();
  // Offset 6 is the first byte-order byte, just after the six-byte identifier.
  bad_order[6] = 'X';
  EXPECT_EQ(0, Read(bad_order).returned);
  std::vector<uint8_t> bad_magic = Builder(false).Build();
  // In Intel order, offset 8 is the low byte of the TIFF magic number 42.
  bad_magic[8] = 43;
  EXPECT_EQ(0, Read(bad_magic).returned);
}

// A GPS directory holding only the latitude reference is ignored, and the reference is not stored
// either.
TEST(Exif, GpsDirectoryWithOneEntryIsIgnored) {
  Builder b(false);
  int ifd0 = b.AddDirectory(), gps = b.AddDirectory();
  b.Add(ifd0, b.Pointer(34853, gps));
  b.Add(gps, b.Ascii(1, "S"));
  ExifImageInfo info = Parse(b.Build());
  EXPECT_EQ(0, info.gps_valid);
  EXPECT_EQ(0, info.gps_latitude_ref);
}

// A chain of EXIF sub-directories; the focal length sits in the last one.
std::vector<uint8_t> NestedFocal(int depth) {
  Builder b(false);
  int dir = b.AddDirectory();
  for (int level = 0; level < depth; ++level) {
    int next = b.AddDirectory();
    b.Add(dir, b.Pointer(34665, next));
    dir = next;
  }
  b.Add(dir, b.Rational(37386, 5, 1));
  return b.Build();
}

// Four nested sub-directories are still followed, but a fifth is not, so its focal length stays 0.
TEST(Exif, NestingDeeperThanFourLevelsIsCutOff) {
  EXPECT_FLOAT_EQ(5.0f, Parse(NestedFocal(4)).focal_length);
  EXPECT_EQ(0.0f, Parse(NestedFocal(5)).focal_length);

  // A directory that points at itself ends at the nesting limit.
  Builder b(false);
  int ifd0 = b.AddDirectory();
  // This directory points back to itself. The reader keeps re-entering it until the nesting limit,
  // and the focal length is still read.
  b.Add(ifd0, b.Pointer(34665, ifd0));
  b.Add(ifd0, b.Rational(37386, 5, 1));
  EXPECT_FLOAT_EQ(5.0f, Parse(b.Build()).focal_length);
}

// Damaged segments: every read must stay inside the payload and every result
// stays as it was.
TEST(Exif, DamagedOffsetsAndCountsStayInsideTheSegment) {
  // focal_x and latitude hold the expected fx and gps[0]: -1 where the reader must not write the
  // value, and 0 where it writes 0.
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    double focal_x;
    double latitude;
  };
  std::vector<Case> cases;

  {  // a sub-directory offset at the very end of the data, with no room for its count
    Builder probe(false);
    int ifd0 = probe.AddDirectory();
    probe.Add(ifd0, probe.Long(34665, 0));
    // The probe has the same layout as b, so its TIFF length, the payload size minus the six-byte
    // identifier, is the offset just past the end of the data.
    uint32_t end = (uint32_t)probe.Build().size() - 6;
    Builder b(false);
    b.AddDirectory();
    b.Add(0, b.Long(34665, end));
    cases.push_back({"sub-directory at the end", b.Build(), -1, -1});
  }
  {  // a value offset that wraps around 32 bits
    Builder b(false);
    b.AddDirectory();
    // The focal length's data offset is near 2^32, so offset plus length wraps around. The reader
    // does not take the focal length, so fx is computed from 0 and comes out as 0.
    b.Add(0, {37386, 5, 1, b.U32(0xFFFFFFF8u)});
    b.Add(0, b.Rational(41486, 4000, 1));
    b.Add(0, b.Rational(41487, 4000, 1));
    b.Add(0, b.Short(41488, 2));
    cases.push_back({"wrapping value offset", b.Build(), 0, -1});
  }
  {  // a GPS latitude of one component at the very end of the data
    Builder b(false);
    int ifd0 = b.AddDirectory(), gps = b.AddDirectory();
    b.Add(ifd0, b.Pointer(34853, gps));
    b.Add(gps, b.Ascii(1, "N"));
    b.Add(gps, {2, 5, 1, b.Rationals({{52, 1}})});
    cases.push_back({"short GPS latitude", b.Build(), -1, 0});
  }
  {  // a directory claiming 65535 entries
    Builder b(false);
    b.AddDirectory();
    b.Add(0, b.Rational(37386, 5, 1));
    std::vector<uint8_t> p = b.Build();
    // Payload bytes 14 and 15 are the entry count of the first directory, which starts 8 bytes
    // into the TIFF data.
    p[14] = p[15] = 0xFF;
    cases.push_back({"huge entry count", p, -1, -1});
  }
  {  // a rational of no components, inline in the last entry, the link to the next directory cut off
    Builder b(false);
    b.AddDirectory();
    b.Add(0, {37386, 5, 0, b.U32(0)});
    std::vector<uint8_t> p = b.Build();
    // Dropping the last 4 bytes removes the next-directory link and leaves the zero-count rational
    // as the last entry.
    p.resize(p.size() - 4);
    cases.push_back({"empty rational at the end", p, -1, -1});
  }
  {  // a first directory beyond the data
    std::vector<uint8_t> p = Builder(false).Build();
    // These bytes are the low three bytes of the first-directory offset, so it points far past the
    // data.
    p[10] = p[11] = p[12] = 0x7F;
    cases.push_back({"first directory outside", p, -1, -1});
  }
  for (const Case& c : cases) {
    Focal f = Read(c.payload);
    EXPECT_EQ(1, f.returned) << c.name;
    EXPECT_EQ(c.focal_x, f.fx) << c.name;
    EXPECT_EQ(c.latitude, f.gps[0]) << c.name;
  }
}

// Motorola order, with the camera model stored in the data area and a chain of three
// sub-directories. The full payload must still give fx = 4000 × 4.3 / 25.4 and latitude 52.
TEST(Exif, TruncatedAndCorruptedPayloadsNeverReadOutside) {
  Builder b(true);
  int ifd0 = b.AddDirectory(), sub = b.AddDirectory(), gps = b.AddDirectory(), next = b.AddDirectory();
  b.Add(ifd0, b.Ascii(272, "A very long camera model name that is cut"));
  b.Add(ifd0, b.Pointer(34665, sub));
  b.Add(ifd0, b.Pointer(34853, gps));
  b.Add(sub, b.Rational(37386, 43, 10));
  b.Add(sub, b.Rational(41486, 4000, 1));
  b.Add(sub, b.Rational(41487, 4000, 1));
  b.Add(sub, b.Short(41488, 2));
  b.Add(sub, b.Pointer(40965, next));
  b.Add(next, b.Short(40962, 3264));
  b.Add(gps, b.Ascii(1, "N"));
  b.Add(gps, {2, 5, 3, b.Rationals({{52, 1}, {30, 1}, {0, 1}})});
  b.Add(gps, b.Ascii(3, "E"));
  b.Add(gps, {4, 5, 3, b.Rationals({{13, 1}, {24, 1}, {0, 1}})});
  const std::vector<uint8_t> full = b.Build();
  ASSERT_NEAR(4000 * 4.3 / 25.4, Read(full).fx, 1e-4);
  ASSERT_EQ(52.0, Read(full).gps[0]);

  // Every prefix of the payload is read. The results are ignored; what counts is that no read goes
  // past the exact-sized copy.
  for (size_t n = 0; n < full.size(); ++n) Read(std::vector<uint8_t>(full.begin(), full.begin() + n));
  srand(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> damaged(full);
    // Four random bytes after the identifier are overwritten in each round. srand(7) makes the
    // damage the same on every run.
    for (int k = 0; k < 4; ++k) damaged[6 + rand() % (damaged.size() - 6)] = (uint8_t)rand();
    Read(damaged);
  }
}

// The last argument is the Motorola flag: 1 reads big-endian, so Get16u gives 0xFFFE, and 0 reads
// little-endian, giving 0xFEFF. The format codes follow TIFF: 8 is signed short (0xFFFE = -2), 1
// byte (255), 6 signed byte (-1), 5 rational, and 7 undefined, which gives 0.
TEST(Exif, ConvertAnyFormatFollowsTheFileByteOrder) {
  const uint8_t be[8] = {0xFF, 0xFE, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(0xFFFE, Get16u(be, 1));
  EXPECT_EQ(0xFEFF, Get16u(be, 0));
  EXPECT_EQ(-2.0, ConvertAnyFormat(be, 8, 1));
  EXPECT_EQ(255.0, ConvertAnyFormat(be, 1, 1));
  EXPECT_EQ(-1.0, ConvertAnyFormat(be, 6, 1));
  EXPECT_EQ(0.0, ConvertAnyFormat(be, 5, 1)) << "zero denominator";
  EXPECT_EQ(0.0, ConvertAnyFormat(be, 7, 1));
  const uint8_t rational[8] = {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x04};
  // As a signed rational (format 10), 0xFFFFFFFE / 4 gives -2 / 4 = -0.5.
  EXPECT_EQ(-0.5, ConvertAnyFormat(rational, 10, 1));
  EXPECT_EQ(Get32u(rational, 1), (unsigned)Get32s(rational, 1));
}

TEST(Exif, DateTextToCalendarTime) {
  struct tm t;
  ASSERT_EQ(1, Exif2tm(&t, "2004:03:21 14:05:33"));
  // tm_year counts from 1900 and tm_mon from 0, so 2004 gives 104 and March gives 2. tm_wday is
  // set to -1 rather than computed.
  EXPECT_EQ(104, t.tm_year);
  EXPECT_EQ(2, t.tm_mon);
  EXPECT_EQ(21, t.tm_mday);
  EXPECT_EQ(33, t.tm_sec);
  EXPECT_EQ(-1, t.tm_wday);
  // A date without a time is not accepted.
  EXPECT_EQ(0, Exif2tm(&t, "2004:03:21"));
}

}  // namespace
