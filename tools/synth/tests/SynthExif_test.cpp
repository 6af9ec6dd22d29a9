/*
 * Checks the EXIF writer and the geodetic helpers. BuildExifSegment output is parsed by the
 * independent ExifProbe and compared with its inputs. ECEF and scene-to-geodetic conversions are
 * checked against known points, round trips and axis directions.
 */
#include "tools/synth/SynthExif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tools/synth/tests/ExifProbe.h"

namespace {

TEST(SynthExif, FocalLengthReadsBackInPixels) {
  struct Case {
    int width, height;
    double focal;
  };
  // Sizes include a portrait image, an odd 17-pixel side, and the largest size and focal length
  // CheckSynthSetOptions allows.
  const Case cases[] = {{1024, 768, 921.6}, {640, 480, 500}, {768, 1024, 1000.25}, {4000, 3000, 3333.3}, {17, 16, 12.5}, {16384, 16384, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " f " << c.focal);
    SynthExifInfo info;
    info.width = c.width;
    info.height = c.height;
    info.focal_pixels = c.focal;
    const ExifProbe probe = ProbeExifPayload(BuildExifSegment(info));
    ASSERT_TRUE(probe.exif);
    EXPECT_EQ(probe.exif_width, c.width);
    EXPECT_EQ(probe.exif_height, c.height);
    EXPECT_EQ(probe.x_res, probe.y_res);
    // The tolerance is relative because the probe passes millimetres through single precision.
    EXPECT_NEAR(probe.FocalPixels(), c.focal, 1e-6 * c.focal);
    // The 35 mm equivalent uses a 36 mm long side: 921.6 * 36 / 1024 = 32.4, rounded to 32.
    EXPECT_EQ(probe.focal_35mm, std::lround(c.focal * 36 / std::max(c.width, c.height)));
    EXPECT_FALSE(probe.gps);
  }
}

TEST(SynthExif, GpsKeepsHemispheresAndCarries) {
  struct Case {
    double lat, lon, alt;
    char lat_ref, lon_ref;
  };
  // Covers both hemisphere pairs, a negative-zero latitude expected as 'S', and values just short
  // of a whole degree, where rounded seconds must carry into minutes and degrees.
  const Case cases[] = {{47.3769, 8.5417, 412.5, 'N', 'E'},
                        {-33.8688, 151.2093, 58, 'S', 'E'},
                        {-0.5, -0.25, -12.125, 'S', 'W'},
                        {-0.0, 179.99999999999, 0, 'S', 'E'},
                        {10.999999999999, -73.9999999999999, 3, 'N', 'W'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
    SynthExifInfo info;
    info.width = 64;
    info.height = 48;
    info.has_gps = 1;
    info.latitude = c.lat;
    info.longitude = c.lon;
    info.altitude = c.alt;
    const ExifProbe probe = ProbeExifPayload(BuildExifSegment(info));
    ASSERT_TRUE(probe.gps);
    EXPECT_EQ(probe.lat_ref, c.lat_ref);
    EXPECT_EQ(probe.lon_ref, c.lon_ref);
    // Minutes and seconds below 60 show that a carry was not left as a value of 60.
    for (int k = 1; k < 3; ++k) {
      EXPECT_LT(probe.lat[k], 60.0);
      EXPECT_LT(probe.lon[k], 60.0);
    }
    EXPECT_NEAR(probe.Latitude(), c.lat, 1e-9);
    EXPECT_NEAR(probe.Longitude(), c.lon, 1e-9);
    EXPECT_EQ(probe.alt_ref, c.alt < 0 ? 1 : 0);
    EXPECT_NEAR(probe.Altitude(), c.alt, 1e-3);
  }
}

TEST(SynthGeo, EcefOfKnownPointsAndRoundTrip) {
  const SynthVec3 equator = GeodeticToEcef(0, 0, 0);
  // 6378137 m and 6356752.314 m are the WGS84 equatorial and polar radii.
  EXPECT_NEAR(equator.x, 6378137.0, 1e-6);
  EXPECT_NEAR(equator.y, 0.0, 1e-6);
  EXPECT_NEAR(equator.z, 0.0, 1e-6);
  EXPECT_NEAR(GeodeticToEcef(90, 0, 0).z, 6356752.314, 1e-3);

  // Includes a negative altitude, a point near the antimeridian and one at 84 degrees latitude;
  // altitude is held to 1e-5 m.
  const double points[][3] = {{47.3769, 8.5417, 400}, {-33.8688, 151.2093, -20}, {0.001, -179.5, 8000}, {84, 10, 0}};
  for (const auto& p : points) {
    double lat, lon, alt;
    EcefToGeodetic(GeodeticToEcef(p[0], p[1], p[2]), &lat, &lon, &alt);
    EXPECT_NEAR(lat, p[0], 1e-10);
    EXPECT_NEAR(lon, p[1], 1e-10);
    EXPECT_NEAR(alt, p[2], 1e-5);
  }
}

TEST(SynthGeo, SceneAxesPointEastNorthUpInMetres) {
  SynthGeoOrigin origin;
  origin.latitude = -33.8688;
  origin.longitude = 151.2093;
  origin.altitude = 30;
  origin.scale = 2.5;
  const SynthVec3 centre = GeodeticToEcef(origin.latitude, origin.longitude, origin.altitude);
  // Ten scene units at scale 2.5 are 25 m: x must raise only the longitude, y only the latitude,
  // and z only the altitude, by 25 m.
  const SynthVec3 steps[3] = {{10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
  for (int axis = 0; axis < 3; ++axis) {
    double lat, lon, alt;
    SceneToGeodetic(origin, steps[axis], &lat, &lon, &alt);
    EXPECT_NEAR(Norm(GeodeticToEcef(lat, lon, alt) - centre), 25.0, 1e-6) << axis;
    EXPECT_EQ(lon > origin.longitude + 1e-9, axis == 0) << axis;
    EXPECT_EQ(lat > origin.latitude + 1e-9, axis == 1) << axis;
    EXPECT_NEAR(alt, origin.altitude + (axis == 2 ? 25.0 : 0.0), 1e-3) << axis;
  }
}

}  // namespace
