// Makes the seed corpora of the fuzz targets with the project's own writers:
//   make_seeds <fuzz/corpus folder>
// Targets that take option bytes from the front of their input get seeds
// with those bytes put in front. Not run by the tests; the seeds are kept in
// the repository and only remade by hand.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/NViewMatchParam.h"
#include "engine/NViewMatcher.h"
#include "foundation/BitmapRGBI.h"
#include "foundation/FeaturePoints.h"
#include "foundation/GlobalTasks.h"
#include "matching/MatchFile.h"
#include "tools/synth/SynthExif.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// main sets both before any seed maker runs: gRoot is the corpus folder, gScratch a temporary
// folder where writers put files before they are copied into seeds.
std::string gRoot;
std::string gScratch;

// An unopenable file gives an empty vector, so a failed writer yields an empty seed rather than an
// error.
Bytes Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seeds land in root/reader/name with the prefix first, the option byte that target takes with
// TakeByte; mkdir failing on an existing folder is ignored, and a write failure is only reported.
void Seed(const char* reader, const char* name, const Bytes& bytes, const Bytes& prefix = Bytes()) {
  const std::string folder = gRoot + "/" + reader;
  mkdir(folder.c_str(), 0755);
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!out) std::fprintf(stderr, "ERROR: cannot write seed %s/%s\n", reader, name);
}

void SeedText(const char* reader, const char* name, const std::string& text, const Bytes& prefix = Bytes()) {
  Seed(reader, name, Bytes(text.begin(), text.end()), prefix);
}

std::string Scratch(const char* name) { return gScratch + "/" + name; }

// Pixels get x*9 + y*5 + c*70 cut to a byte, with channels 1 for 8 bits and 3 for 24; pixel (2,1)
// channel 1 gets 18 + 5 + 70 = 93.
void Raster(BitmapRGBI& bitmap, int width, int height, int bits) {
  bitmap.ResizeBitmap(width, height, bits);
  const int channels = bits / 8;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        bitmap.pixels[(y * width + x) * channels + c] = (unsigned char)(x * 9 + y * 5 + c * 70);
}

void Images() {
  SynthExifInfo info;
  info.width = 24;
  info.height = 16;
  info.focal_pixels = 30;
  // Two passes give each EXIF payload, without and with GPS, raw for the exif target and embedded
  // in a JPEG for the jpeg target.
  for (int gps = 0; gps < 2; ++gps) {
    info.has_gps = gps;
    info.latitude = -33.86;
    info.longitude = 151.21;
    info.altitude = 12.5;
    const Bytes payload = BuildExifSegment(info);
    Seed("exif", gps ? "gps.bin" : "focal.bin", payload);

    // The section starts with a big-endian length counting its own two bytes, the form fuzz_exif
    // builds; a 300-byte payload gives 302, bytes 0x01 and 0x2E.
    Bytes app1 = {(unsigned char)((payload.size() + 2) >> 8), (unsigned char)(payload.size() + 2)};
    app1.insert(app1.end(), payload.begin(), payload.end());
    BitmapRGBI bitmap;
    Raster(bitmap, info.width, info.height, 24);
    bitmap.SaveJPEG(Scratch("photo.jpg").c_str(), 80, app1.data());
    Seed("jpeg", gps ? "exif_gps.jpg" : "exif.jpg", Load(Scratch("photo.jpg")));
  }
  BitmapRGBI grey;
  Raster(grey, 8, 8, 8);
  grey.SaveJPEG(Scratch("grey.jpg").c_str(), 90);
  Seed("jpeg", "grey.jpg", Load(Scratch("grey.jpg")));

  // Option byte: bit 0 PPM, bit 1 a 24-bit raster.
  BitmapRGBI colour;
  Raster(colour, 6, 4, 24);
  colour.SavePPMB(Scratch("c.ppm").c_str());
  // Prefix 3 sets both bits (PPM name, 24-bit load), 0 neither, 2 a PGM loaded at 24 bits, 1 a PPM
  // loaded at 8 bits.
  Seed("pnm", "colour.ppm", Load(Scratch("c.ppm")), {3});
  Raster(grey, 6, 4, 8);
  grey.SavePGMB(Scratch("g.pgm").c_str());
  Seed("pnm", "grey.pgm", Load(Scratch("g.pgm")), {0});
  SeedText("pnm", "ascii.pgm", "P2\n3 2\n255\n0 10 20\n30 40 255\n", {2});
  SeedText("pnm", "ascii.ppm", "P3 2 1 255\n255 0 0  0 255 0\n", {1});
}

void Features() {
  FeatureData features;
  const int n = 4;
  features.ResizeFeatureData(n, 5);
  for (int i = 0; i < n; ++i) {
    float* row = (*features.locations)[i];
    row[0] = 10.5f + 3 * i;
    row[1] = 7.5f + 2 * i;
    row[2] = 0;
    row[3] = 4.0f - 0.5f * i;
    row[4] = 0.3f * i - 0.5f;
    for (int j = 0; j < 128; ++j) (*features.descriptors)[i][j] = (unsigned char)((i * 37 + j * 11) % 160);
  }
  features.count = n;
  features.saveSIFTB2(Scratch("f.sift").c_str());
  Seed("sift_binary", "sift4.sift", Load(Scratch("f.sift")));
  // After ShrinkLocationData(2) the same four features are saved again and seeded as a second
  // binary layout.
  features.ShrinkLocationData(2);
  features.saveSIFTB2(Scratch("f2.sift").c_str());
  Seed("sift_binary", "xy4.sift", Load(Scratch("f2.sift")));

  // Option byte: bit 0 the VLFeat layout, bit 1 conversion to binary.
  features.ResizeFeatureData(n, 5);
  for (int i = 0; i < n; ++i) {
    float* row = (*features.locations)[i];
    row[0] = 10.5f + 3 * i;
    row[1] = 7.5f + 2 * i;
    row[3] = 2.0f;
    row[4] = 0.25f;
  }
  features.saveSIFTA(Scratch("a.sift").c_str(), 128);
  // Prefix 2 keeps bit 0 clear for the reference layout and asks for conversion; the VLFeat seed
  // below gets 3, both bits.
  Seed("sift_text", "reference.key", Load(Scratch("a.sift")), {2});
  std::string vlfeat;
  for (int i = 0; i < 2; ++i) {
    vlfeat += std::to_string(12.25 + i) + " 8.5 2.5 -0.75";
    for (int j = 0; j < 128; ++j) vlfeat += " " + std::to_string((i * 13 + j * 7) % 90);
    vlfeat += "\n";
  }
  SeedText("sift_text", "vlfeat.txt", vlfeat, {3});
}

void Matches() {
  const std::string a = Scratch("a"), b = Scratch("b"), c = Scratch("c");
  const int nm = 6;
  Points<int> matches(nm, 2);
  for (int i = 0; i < nm; ++i) {
    matches[0][i] = i;
    // The second column runs 0, 5, 1, 6, 2, 7, all below 9, the feature count given for b.
    matches[1][i] = (i * 5) % 9;
  }
  MatchFile::WritePMatch(a.c_str(), b.c_str(), 8, 9, nm, matches);

  TwoViewGeometry g;
  g.NF = 4;
  g.NE = 3;
  g.NH = 2;
  g.NH2 = 2;
  for (int r = 0; r < 3; ++r) {
    g.F[r][r] = 1;
    g.R[r][r] = 1;
    g.H[r][r] = 1;
  }
  g.T[0] = 1;
  g.F1 = g.F2 = 30;
  g.GE = 0.5f;
  g.AA = 4;
  // The inliers are the first four putative pairs, as many as g.NF.
  Points<int> inliers(4, 2);
  for (int i = 0; i < 4; ++i) {
    inliers[0][i] = matches[0][i];
    inliers[1][i] = matches[1][i];
  }
  MatchFile::WriteIMatch(a.c_str(), b.c_str(), nm, g, inliers);
  // a's file ends with records for b and c, so the seed holds both a verified and a putative-only
  // record.
  MatchFile::WritePMatch(a.c_str(), c.c_str(), 8, 7, 3, matches);
  const Bytes written = Load(a + ".mat");
  Seed("matchfile", "verified.mat", written);

  // The writer reserves a table of many records, mostly zeros; the same file
  // with the table cut to what it uses gives the fuzzer far fewer dead bytes.
  int header[5];
  // The header is five ints in 20 bytes; header[1] counts records, header[2] is the table bytes
  // used and header[3] its reserved size, the table starting at byte 20.
  std::memcpy(header, written.data(), sizeof(header));
  const int used = header[2], capacity = header[3], shift = capacity - used;
  Bytes compact(written.begin(), written.begin() + 20 + used);
  compact.insert(compact.end(), written.begin() + 20 + capacity, written.end());
  // Rewriting header[3] to used makes the reserved size equal what is kept.
  std::memcpy(&compact[12], &used, 4);
  // Every stored offset moves back by shift, since the cut gap lies before all record data; with
  // capacity 4096 and used 100 each offset drops by 3996.
  for (int r = 0, pos = 20; r < header[1]; ++r) {
    MatchFile::RecordLoc loc;
    std::memcpy(&loc, &compact[pos], sizeof(loc));
    loc.offset -= shift;
    std::memcpy(&compact[pos], &loc, sizeof(loc));
    pos += 20 + loc.name_length + 4;
  }
  Seed("matchfile", "compact.mat", compact);
}

void Settings() {
  NViewMatchParam param;
  param.SaveNViewMatchParam(Scratch("nv.ini").c_str());
  const Bytes ini = Load(Scratch("nv.ini"));
  Seed("nvini", "default.ini", ini);
  SeedText("nvini", "old.ini", "param_config_version 1\nparam_default_focal_ratio 0.9\nparam_radial_distortion 2\n");
  Seed("config_reader", "nv.ini", ini);
  // Key lengths 2 to 6 cover every branch of fuzz_config_reader's key.size() % 6: ab reads a
  // double, abc text, abcd the rest of the line, abcde skips it, abcdef an int.
  SeedText("config_reader", "short.ini",
           "# comment\nab 12 x\nabc\n 1.5e3\nabcd -7 # rest\nabcde text  with   space\nabcdef 1 2 3\n");
}

}  // namespace

// A two-camera model of camera-only photos with a few points and dense
// patches, saved by each model writer.
void ModelFiles() {
  NViewMatcher ws;
  NViewMatcher::ModelNV* model = ws.model_list[0];
  model->ResetModelNV();
  const int points = 3;
  for (int k = 0; k < 2; ++k) {
    const int slot = ws.AddNullImage(("cam" + std::to_string(k) + ".jpg").c_str(), 1000);
    // The model is reallocated before each frame is added, so its arrays cover ws.image_count()
    // and points + 1 tracks.
    model->ReallocateModelNV(ws.image_count(), points + 1);
    model->AddFrameToModelNV(slot, 1);
    const double K[3][3] = {{1000, 0, 0}, {0, 1000, 0}, {0, 0, 1}};
    // Both cameras share K; camera 1 has its x translation shifted by -0.5, so the two views
    // differ.
    const double Rt[3][4] = {{1, 0, 0, -0.5 * k}, {0, 1, 0, 0}, {0, 0, 1, 10}};
    model->camera_matrices[slot].SetPK(K, Rt);
  }
  for (int p = 0; p < points; ++p) {
    const int t = model->AllocateTrackId();
    NViewMatcher::NVTrack& track = model->track_list[t];
    track = NViewMatcher::NVTrack();
    track.position[0] = 0.3 * p;
    track.position[1] = 0.2 * p - 0.2;
    track.position[2] = 0.1 * p;
    track.color[0] = static_cast<unsigned char>(80 * p);
    track.state = 2;
    track.first_image = 0;
    track.second_image = 1;
    NViewMatcher::ObservationList& list = model->observation_lists[t];
    list.AllocateList(2, ws.image_count());
    for (int image = 0; image < 2; ++image) {
      const PMatrix& P = model->camera_matrices[image];
      double q[3];
      // Each observation is the track projected through that camera's projection rows and divided
      // by the third coordinate, so the seeds carry consistent reprojections.
      for (int r = 0; r < 3; ++r)
        q[r] = P.projection[r][0] * track.position[0] + P.projection[r][1] * track.position[1] +
               P.projection[r][2] * track.position[2] + P.projection[r][3];
      list.observations[list.count++] = {image, p, static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2])};
    }
    // projection_count grows by each track's observations, two per point.
    model->projection_count += list.count;
  }
  model->UpdateBoundingBox(false);
  for (int p = 0; p < 2; ++p) {
    NViewMatcher::DensePatch patch = {};
    patch.position[0] = 0.25f * p;
    patch.normal[2] = -1;
    patch.size = 0.1f;
    patch.color[1] = 200;
    model->patches.push_back(patch);
  }
  // A zero option byte keeps bit 0 clear: bundler reads the .out name, nvm and imagelist pass 0 to
  // LoadNVMatch and imagelist adds no photos; ply takes no option byte.
  const Bytes option0 = {0};
  if (ws.SaveNVMatch(Scratch("model.nvm").c_str(), 0)) Seed("nvm", "writer.nvm", Load(Scratch("model.nvm")), option0);
  if (ws.SaveImageList(Scratch("list.txt").c_str(), 0)) Seed("imagelist", "writer.txt", Load(Scratch("list.txt")), option0);
  if (ws.SaveBundlerOut(Scratch("bundle.out").c_str())) Seed("bundler", "writer.out", Load(Scratch("bundle.out")), option0);
  // The third argument picks the layout, 0 for the ASCII file and 1 for the binary one.
  if (model->SavePLY(Scratch("ascii.ply").c_str(), 1, 0)) Seed("ply", "writer-ascii.ply", Load(Scratch("ascii.ply")));
  if (model->SavePLY(Scratch("binary.ply").c_str(), 1, 1)) Seed("ply", "writer-binary.ply", Load(Scratch("binary.ply")));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  // Silenced so the writers' log output does not mix with the tool's own errors.
  GlobalTasks::__bSilent = 1;
  gRoot = argv[1];
  mkdir(gRoot.c_str(), 0755);
  // The scratch pattern is fixed under /tmp, unlike FuzzScratch, which honours TMPDIR.
  char pattern[] = "/tmp/korv-seeds-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  gScratch = pattern;
  Images();
  Features();
  Matches();
  Settings();
  ModelFiles();
  // Only names not starting with a dot are removed, which covers every file the seed makers write,
  // so rmdir finds the folder empty.
  if (DIR* dir = opendir(gScratch.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') unlink(Scratch(entry->d_name).c_str());
    }
    closedir(dir);
  }
  rmdir(gScratch.c_str());
  return 0;
}
