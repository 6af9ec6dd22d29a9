/*
 * Exercises SavePLY and LoadPLY on a model's dense patches and sparse points: binary and ASCII
 * round trips, which headers are accepted or refused, big-endian input with per-vertex camera
 * lists, truncated files, binary camera lists capped at 255, and the layout of sparse records.
 * Most tests fill a DenseScene's patches, save them to a PhotoFolder path, load the file into a
 * fresh DenseScene and compare field by field. Logged captures what a call prints, so messages and
 * their "\r\n" endings can be checked. LoadPLY appends to the patches and patch_cameras already
 * present, which several expectations depend on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "modelio/tests/ModelFileScene.h"

using korv_test::BuildModel;
using korv_test::Logged;
using korv_test::PhotoFolder;
using korv_test::ReadFile;
using korv_test::WriteFile;
using Patch = NViewMatcher::DensePatch;

namespace {

// A workspace of camera-only photos whose first model has `cameras` cameras.
struct DenseScene {
  // Adds the photos before touching the model, then resets the model and adds one frame per photo,
  // so the model has exactly `cameras` cameras for range checks on camera indices.
  explicit DenseScene(int cameras = 3) {
    for (int k = 0; k < cameras; ++k) ws.AddNullImage(("c" + std::to_string(k)).c_str(), 1000);
    model = ws.model_list[0];
    model->ResetModelNV();
    for (int k = 0; k < cameras; ++k) model->AddFrameToModelNV(k, 1);
  }
  NViewMatcher ws;
  NViewMatcher::ModelNV* model;
};

// Zeroes the whole patch first so fields not set here, such as first_camera, start at 0. The
// values are binary fractions, exact in float and in short decimal text, so EXPECT_EQ holds after
// either round trip. For k = 1: position (0.5, 1.5, 2.5), normal (0, 0, -1), colour (40, 41, 42),
// size 0.25.
Patch MakePatch(int k) {
  Patch p;
  memset(&p, 0, sizeof(p));
  for (int a = 0; a < 3; ++a) {
    p.position[a] = 0.5f * k + a;
    p.normal[a] = a == 2 ? -1.0f : 0.0f;
    p.color[a] = static_cast<unsigned char>(40 * k + a);
  }
  p.size = 0.125f * (k + 1);
  return p;
}

// Compares position, normal, colour and size only; first_camera is checked separately where it
// matters. ASSERT_EQ stops before indexing if the counts differ.
void ExpectSamePatches(const std::vector<Patch>& a, const std::vector<Patch>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(a[k].position[i], b[k].position[i]);
      EXPECT_EQ(a[k].normal[i], b[k].normal[i]);
      EXPECT_EQ(a[k].color[i], b[k].color[i]);
    }
    EXPECT_EQ(a[k].size, b[k].size);
  }
}

int CountLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// A dense record is three position floats, three normal floats, three colour bytes and one size
// float: 12 + 12 + 3 + 4 = 31 bytes, so two patches give 62. The header's 14 lines are ply,
// format, element, ten properties and end_header. The second SavePLY argument 1 selects dense
// patches and the third selects binary.
TEST(PlyFile, DenseBinaryIsFourteenHeaderLinesAndThirtyOneBytesAPoint) {
  PhotoFolder folder;
  DenseScene scene;
  scene.model->patches = {MakePatch(0), MakePatch(1)};
  const std::string path = folder.Path("d.ply");
  const std::string log = Logged([&] { EXPECT_EQ(scene.model->SavePLY(path.c_str(), 1, 1), 1); });
  EXPECT_EQ(log, "Save " + path + " ...done\r\n");
  const std::string text = ReadFile(path);
  // 11 is the length of "end_header\n", so body is the offset of the first record.
  const size_t body = text.find("end_header\n") + 11;
  EXPECT_EQ(CountLines(text.substr(0, body)), 14);
  EXPECT_EQ(text.size() - body, 62u);
  EXPECT_EQ(text.substr(0, 47), "ply\nformat binary_little_endian 1.0\nelement ver");

  DenseScene back;
  EXPECT_EQ(back.model->LoadPLY(path.c_str()), 1);
  ExpectSamePatches(back.model->patches, scene.model->patches);
}

// Expected text traced from MakePatch: k = 0 gives "0 1 2 0 0 -1 0 1 2 0.125", and k = 3 gives
// position 1.5 2.5 3.5, colour 120 121 122 and size 0.5.
TEST(PlyFile, AsciiKeepsPointSizeOnlyWithTenProperties) {
  PhotoFolder folder;
  DenseScene scene;
  scene.model->patches = {MakePatch(0), MakePatch(3)};
  const std::string path = folder.Path("a.ply");
  Logged([&] { scene.model->SavePLY(path.c_str(), 1, 0); });
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("end_header\n0 1 2 0 0 -1 0 1 2 0.125\n1.5 2.5 3.5 0 0 -1 120 121 122 0.5\n"),
            std::string::npos)
      << text;
  DenseScene back;
  Logged([&] { EXPECT_EQ(back.model->LoadPLY(path.c_str()), 1); });
  ExpectSamePatches(back.model->patches, scene.model->patches);

  // An eleventh property: positions, normals and colours, but no size.
  const std::string eleven = folder.Path("e.ply");
  // This header has eleven properties, psz among them, yet the loaded size stays 0 while position,
  // normal and colour are still read.
  WriteFile(eleven,
            "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
            "property float nx\nproperty float ny\nproperty float nz\nproperty uchar red\nproperty uchar green\n"
            "property uchar blue\nproperty float psz\nproperty float confidence\nend_header\n"
            "1 2 3 0 1 0 9 8 7 0.5 0.9\n");
  DenseScene other;
  Logged([&] { EXPECT_EQ(other.model->LoadPLY(eleven.c_str()), 1); });
  ASSERT_EQ(other.model->patches.size(), 1u);
  EXPECT_EQ(other.model->patches[0].position[2], 3.0f);
  EXPECT_EQ(other.model->patches[0].normal[1], 1.0f);
  EXPECT_EQ(other.model->patches[0].color[0], 9);
  EXPECT_EQ(other.model->patches[0].size, 0.0f);
}

// One header to load, with the LoadPLY result it must give.
struct HeaderCase {
  const char* name;
  const char* text;
  int loaded;  // result of LoadPLY; refusals print nothing
};

class PlyHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// Each case starts from one patch. A refusal must leave it untouched and print nothing. The
// accepted case appends its single vertex at index 1, whose line starts with x = 1 and ends with
// blue = 6.
TEST_P(PlyHeaderTest, AcceptsOrRefuses) {
  PhotoFolder folder;
  const std::string path = folder.Path("h.ply");
  WriteFile(path, GetParam().text);
  DenseScene scene;
  scene.model->patches = {MakePatch(0)};
  int result = -1;
  const std::string log = Logged([&] { result = scene.model->LoadPLY(path.c_str()); });
  EXPECT_EQ(result, GetParam().loaded) << log;
  if (result == 0) {
    EXPECT_EQ(log, "");
    EXPECT_EQ(scene.model->patches.size(), 1u);
  } else {
    ASSERT_EQ(scene.model->patches.size(), 2u);
    EXPECT_EQ(scene.model->patches[1].position[0], 1.0f);
    EXPECT_EQ(scene.model->patches[1].color[2], 6);
  }
}

// Accepted: a comment line, diffuse_ colour names and a trailing face element with a count of 0.
// Refused: no colour properties, a colour typed short or float, an unknown binary format, a first
// line other than "ply", and a list property inside the vertex element.
INSTANTIATE_TEST_SUITE_P(
    PlyFile, PlyHeaderTest,
    ::testing::Values(
        HeaderCase{"OutsideProgramWithFaces",
                   "ply\nformat ascii 1.0\ncomment made elsewhere\nelement vertex 1\nproperty float x\n"
                   "property float y\nproperty float z\nproperty float nx\nproperty float ny\nproperty float nz\n"
                   "property uchar diffuse_red\nproperty uchar diffuse_green\nproperty uchar diffuse_blue\n"
                   "element face 0\nproperty list uchar int vertex_indices\nend_header\n1 2 3 0 0 1 4 5 6\n",
                   1},
        HeaderCase{"NoColours",
                   "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                   "end_header\n1 2 3\n",
                   0},
        HeaderCase{"UnknownType",
                   "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                   "property short red\nproperty uchar green\nproperty uchar blue\nend_header\n1 2 3 4 5 6\n",
                   0},
        HeaderCase{"ColourAsFloat",
                   "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                   "property float red\nproperty uchar green\nproperty uchar blue\nend_header\n1 2 3 4 5 6\n",
                   0},
        HeaderCase{"UnknownFormat", "ply\nformat binary_middle_endian 1.0\nelement vertex 1\nend_header\n", 0},
        HeaderCase{"NotPly", "plyx\nformat ascii 1.0\n", 0},
        HeaderCase{"ListInVertex",
                   "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                   "property list uchar int n\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                   "end_header\n1 2 3 0 4 5 6\n",
                   0}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Writes the float's IEEE bits with the most significant byte first, as binary_big_endian
// requires.
void PutBigFloat(std::string& out, float v) {
  uint32_t bits;
  memcpy(&bits, &v, 4);
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
}

// Two bytes, high byte first.
void PutBigShort(std::string& out, unsigned short v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Big-endian floats and camera indices, a one-byte property the reader
// does not know before the size, and an index beyond the cameras.
TEST(PlyFile, BigEndianWithUnknownByteAndCameraLists) {
  // Each vertex record is 12 position bytes, four colour and alpha bytes, and a 4-byte psz: 20
  // bytes. There are no normals, and the cameras element's count equals the vertex count, so
  // camera lists are read.
  std::string text =
      "ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\nproperty float psz\n"
      "element cameras 2\nproperty list uchar ushort camera_index\nend_header\n";
  // Vertex k = 1 gives position (2.5, 3.5, 4.5), colour (11, 21, 31) and size 1.75.
  for (int k = 0; k < 2; ++k) {
    for (int a = 0; a < 3; ++a) PutBigFloat(text, 1.25f * (k + 1) + a);
    text += std::string{char(10 + k), char(20 + k), char(30 + k), char(0x7f)};
    PutBigFloat(text, 0.75f + k);
  }
  // First list: count 3 with indices 2, 9 and 1; the second list, below, holds only index 0.
  text.push_back(3);
  PutBigShort(text, 2);
  PutBigShort(text, 9);  // the model has 3 cameras
  PutBigShort(text, 1);
  text.push_back(1);
  PutBigShort(text, 0);
  PhotoFolder folder;
  const std::string path = folder.Path("be.ply");
  WriteFile(path, text);

  // The preloaded patch and its camera entry show that the new data is appended: the kept indices
  // {2, 1} and {0} follow the existing {1}, so first_camera is 1 for the first new patch and 3 for
  // the second.
  DenseScene scene;
  scene.model->patches = {MakePatch(0)};
  scene.model->patch_cameras = {1};
  const std::string log = Logged([&] { EXPECT_EQ(scene.model->LoadPLY(path.c_str()), 1); });
  EXPECT_NE(log.find("Loading be.ply, 2 vertices+...\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: 1 camera indices out of range dropped\r\n"), std::string::npos) << log;
  const std::vector<Patch>& p = scene.model->patches;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].position[0], 2.5f);
  EXPECT_EQ(p[2].position[2], 4.5f);
  EXPECT_EQ(p[2].color[1], 21);
  EXPECT_EQ(p[1].size, 0.75f);
  EXPECT_EQ(p[2].size, 1.75f);
  EXPECT_EQ(scene.model->patch_cameras, (std::vector<unsigned short>{1, 2, 1, 0}));
  EXPECT_EQ(p[1].first_camera, 1);
  EXPECT_EQ(p[2].first_camera, 3);

  // Loading again appends again.
  Logged([&] { scene.model->LoadPLY(path.c_str()); });
  EXPECT_EQ(scene.model->patches.size(), 5u);
  EXPECT_EQ(scene.model->patches[3].first_camera, 4);
}

// The cameras element counts 1 while there are 2 vertices, so its lists are skipped; the log shows
// "2 vertices ..." without the "+" printed when lists are read.
TEST(PlyFile, CameraListsNeedTheVertexCount) {
  const std::string text =
      "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\nelement cameras 1\n"
      "property list uchar ushort camera_index\nend_header\n1 2 3 4 5 6\n1 2 3 4 5 6\n2 0 1\n";
  PhotoFolder folder;
  const std::string path = folder.Path("c.ply");
  WriteFile(path, text);
  DenseScene scene;
  const std::string log = Logged([&] { EXPECT_EQ(scene.model->LoadPLY(path.c_str()), 1); });
  EXPECT_NE(log.find("2 vertices ..."), std::string::npos) << log;
  EXPECT_EQ(scene.model->patches.size(), 2u);
  EXPECT_TRUE(scene.model->patch_cameras.empty());
}

// A short binary file loses its missing points with a warning instead of
// giving points at the origin; a huge count allocates nothing.
TEST(PlyFile, ShortBinaryKeepsTheWholeRecordsOnly) {
  PhotoFolder folder;
  DenseScene scene;
  scene.model->patches = {MakePatch(0), MakePatch(1), MakePatch(2)};
  const std::string path = folder.Path("s.ply");
  Logged([&] { scene.model->SavePLY(path.c_str(), 1, 1); });
  std::string text = ReadFile(path);
  // Three 31-byte records make 93 bytes; cutting 40 removes the third record and 9 bytes of the
  // second, leaving one whole record.
  text.resize(text.size() - 40);  // the last record and part of the second
  const size_t at = text.find("vertex 3");
  WriteFile(path, text);
  DenseScene back;
  std::string log = Logged([&] { back.model->LoadPLY(path.c_str()); });
  EXPECT_NE(log.find("WARNING: s.ply holds 1 of its 3 vertices\r\n"), std::string::npos) << log;
  ASSERT_EQ(back.model->patches.size(), 1u);

  // The header line grows but the body is still found after end_header; only one record follows,
  // and the count must not be used to size storage up front.
  text.replace(at, 8, "vertex 2000000000");
  WriteFile(path, text);
  DenseScene huge;
  log = Logged([&] { huge.model->LoadPLY(path.c_str()); });
  EXPECT_NE(log.find("WARNING: s.ply holds 1 of its 2000000000 vertices"), std::string::npos) << log;
  EXPECT_EQ(huge.model->patches.size(), 1u);
}

// Three hundred cameras keep indices up to 259 in range. Patch 0 owns {4, 7} and patch 1 owns the
// remaining 260 entries 0..259.
TEST(PlyFile, CameraListsRoundTripAndBinaryTruncatesAt255) {
  PhotoFolder folder;
  DenseScene scene(300);
  scene.ws.param_write_cameras_in_ply = 1;
  scene.model->patches = {MakePatch(0), MakePatch(1)};
  scene.model->patches[0].first_camera = 0;
  scene.model->patches[1].first_camera = 2;
  scene.model->patch_cameras = {4, 7};
  for (int k = 0; k < 260; ++k) scene.model->patch_cameras.push_back(static_cast<unsigned short>(k));

  for (int binary = 0; binary < 2; ++binary) {
    SCOPED_TRACE(binary ? "binary" : "ascii");
    const std::string path = folder.Path(binary ? "b.ply" : "a.ply");
    const std::string log = Logged([&] { scene.model->SavePLY(path.c_str(), 1, binary); });
    // Binary lists store their count in one byte, so patch 1's 260 cameras become 255 (0..254),
    // giving 2 + 255 = 257 entries; ASCII keeps all 262.
    EXPECT_EQ(log.find("WARNING: camera list truncated to 255") != std::string::npos, binary == 1) << log;
    DenseScene back(300);
    Logged([&] { EXPECT_EQ(back.model->LoadPLY(path.c_str()), 1); });
    ASSERT_EQ(back.model->patches.size(), 2u);
    EXPECT_EQ(back.model->patches[1].first_camera, 2);
    const std::vector<unsigned short>& c = back.model->patch_cameras;
    ASSERT_EQ(c.size(), binary ? 257u : 262u);
    EXPECT_EQ(c[0], 4);
    EXPECT_EQ(c[1], 7);
    EXPECT_EQ(c.back(), binary ? 254 : 259);
  }
}

// Reads four bytes at `at`, least significant first, and reinterprets them as a float.
float GetLittleFloat(const std::string& s, size_t at) {
  uint32_t bits = 0;
  for (int k = 0; k < 4; ++k) bits |= uint32_t(static_cast<unsigned char>(s[at + k])) << (8 * k);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// A sparse record is three position floats, three colour bytes, an int32 camera count and three
// direction floats: 12 + 3 + 4 + 12 = 31 bytes. The count's low byte sits at offset 15 and the
// third direction float at 19 + 8 = 27. The first record written belongs to track 1.
TEST(PlyFile, SparsePointsCarryTheirCamerasAndViewingDirection) {
  PhotoFolder folder;
  NViewMatcher ws;
  for (int k = 0; k < 3; ++k) ws.AddNullImage(("c" + std::to_string(k)).c_str(), 1000);
  NViewMatcher::ModelNV* m = ws.model_list[0];
  BuildModel(ws, m, {0, 1, 2}, 5);
  m->track_list[2].state = 1;  // a conflicting point is not written

  const std::string bin = folder.Path("sparse.ply"), txt = folder.Path("sparse_a.ply");
  Logged([&] {
    m->SavePLY(bin.c_str(), 0, 1);
    m->SavePLY(txt.c_str(), 0, 0);
  });
  const std::string b = ReadFile(bin);
  EXPECT_NE(b.find("element vertex 4\n"), std::string::npos);
  EXPECT_NE(b.find("property uchar diffuse_blue\nproperty int32 number_of_camera_sees_this_point\n"
                   "property float kvrn_cnx\nproperty float kvrn_cny\nproperty float kvrn_cnz\nend_header\n"),
            std::string::npos);
  const size_t body = b.find("end_header\n") + 11;
  ASSERT_EQ(b.size() - body, 4u * 31);
  EXPECT_EQ(GetLittleFloat(b, body), static_cast<float>(m->track_list[1].position[0]));
  EXPECT_EQ(static_cast<unsigned char>(b[body + 14]), m->track_list[1].color[2]);
  EXPECT_EQ(b[body + 15], 3);  // seen by three cameras
  double dir[3];
  m->GetCameraSeeingPoint(1, dir);
  EXPECT_EQ(GetLittleFloat(b, body + 27), static_cast<float>(dir[2]));

  // ASCII sparse lines hold ten values: position, colour, camera count and a unit viewing
  // direction, whose length is checked to 1e-11.
  std::istringstream lines(ReadFile(txt).substr(ReadFile(txt).find("end_header\n") + 11));
  double v[10];
  for (double& x : v) lines >> x;
  EXPECT_EQ(v[0], m->track_list[1].position[0]);
  EXPECT_EQ(v[6], 3);
  EXPECT_NEAR(std::sqrt(v[7] * v[7] + v[8] * v[8] + v[9] * v[9]), 1.0, 1e-11);
}

}  // namespace
