#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalUtil.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/tests/ModelFileScene.h"

using korv_test::BuildModel;
using korv_test::Logged;
using korv_test::PhotoFolder;
using korv_test::PhotoWorkspace;
using korv_test::ReadFile;
using korv_test::WriteFile;

namespace {

std::string FullPath(const BasicImage* photo) {
  char buffer[BasicImage::kPathMax];
  return photo->GetFullPhotoPath(buffer) ? buffer : "";
}

std::vector<std::string> ValidPaths(const NViewMatcher& ws) {
  std::vector<std::string> out;
  for (const BasicImage* p : ws.image_list) {
    if (NViewMatcher::IsValidPhoto(p)) out.push_back(FullPath(p));
  }
  return out;
}

std::string WorkingDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

TEST(ImageList, ReadsEveryPathOnceWhateverTheLayout) {
  PhotoFolder folder;
  for (const char* title : {"p0", "p1", "p2"}) folder.MakePhoto(title, 10);
  const std::string list = folder.Path("list.txt");
  // Two paths on a line, an empty line, a repeat, a path without extension,
  // an upper-case extension and one that is not an image extension.
  WriteFile(list, "p0.jpg p1.jpg\n\np0.jpg\np2\nq.JPG\nr.jpeg\n");
  NViewMatcher ws;
  const std::string log = Logged([&] { ws.AddNVMatch(list.c_str()); });
  EXPECT_NE(log.find("# images loaded:\t3\r\n"), std::string::npos) << log;
  const std::vector<std::string> paths = ValidPaths(ws);
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[0], folder.Path("p0.jpg"));
  EXPECT_EQ(paths[1], folder.Path("p1.jpg"));
  EXPECT_EQ(paths[2], folder.Path("p2.jpg"));
  // Not on disk: camera-only photos under the names the list gives.
  EXPECT_EQ(paths[3], folder.Path("q.JPG"));
  EXPECT_EQ(paths[4], folder.Path("r.jpeg.jpg"));
  EXPECT_EQ(WorkingDirectory(), folder.folder());
}

TEST(ImageList, WrittenListsReadBackToTheSamePhotos) {
  PhotoWorkspace scene(3, "my photos");
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {2, 0}, 3);
  const std::string all = scene.Path("all.txt"), cams = scene.Path("cams.txt");
  ASSERT_EQ(ws.SaveImageList(all.c_str(), 0), 1);
  ASSERT_EQ(ws.SaveImageList(cams.c_str(), 1), 1);
  EXPECT_EQ(ReadFile(all), "my\"photos/p0.jpg\nmy\"photos/p1.jpg\nmy\"photos/p2.jpg\n");
  EXPECT_EQ(ReadFile(cams), "my\"photos/p2.jpg\nmy\"photos/p0.jpg\n");

  NViewMatcher back;
  Logged([&] { back.AddNVMatch(all.c_str()); });
  EXPECT_EQ(ValidPaths(back), ValidPaths(ws));

  // A model without tracks gives an empty list.
  ws.model_list[0]->ResetModelNV();
  ASSERT_EQ(ws.SaveImageList(cams.c_str(), 1), 1);
  EXPECT_EQ(ReadFile(cams), "");
}

TEST(ImageList, OpeningAPhotoAddsItsFolderOnce) {
  PhotoFolder folder;
  for (const char* title : {"b", "a", "c"}) folder.MakePhoto(title, 10);
  NViewMatcher ws;
  std::string log = Logged([&] { ws.AddNVMatch(folder.Path("b.jpg").c_str()); });
  EXPECT_NE(log.find("# images loaded:\t3\r\n"), std::string::npos) << log;
  const std::vector<std::string> paths = ValidPaths(ws);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], folder.Path("b.jpg"));
  EXPECT_EQ(paths[1], folder.Path("a.jpg"));
  EXPECT_EQ(paths[2], folder.Path("c.jpg"));
  log = Logged([&] { ws.AddNVMatch(folder.Path("b.jpg").c_str()); });
  EXPECT_NE(log.find("# images loaded:\t0\r\n"), std::string::npos) << log;
  EXPECT_EQ(ws.GetValidImageNum(), 3);
}

// Match records are read once the whole file is in, and not at all while
// the batch pipeline has switched them off.
TEST(ImageList, MatchRecordsLoadAfterTheWholeFileUnlessSwitchedOff) {
  PhotoWorkspace scene(2, "", 30);
  const std::string m0 = scene.ws.image_list[0]->GetMatchFilePath();
  const std::string m1 = scene.ws.image_list[1]->GetMatchFilePath();
  Points<int> matches(20, 2);
  for (int k = 0; k < 20; ++k) matches[0][k] = matches[1][k] = k;
  TwoViewGeometry g;
  g.NF = 20;
  for (int owner = 0; owner < 2; ++owner) {
    MatchFile file;
    ASSERT_TRUE(file.OpenMatchFile((owner ? m1 : m0).c_str(), 1, 0));
    file.WritePMatch((owner ? m0 : m1).c_str(), 30, 20, matches, owner);
    file.WriteIMatch((owner ? m0 : m1).c_str(), owner, 20, g, matches);
    file.CloseMatchFile();
  }
  const std::string list = scene.Path("list.txt");
  WriteFile(list, "p0.jpg\np1.jpg\n");

  NViewMatcher ws;
  std::string log = Logged([&] { ws.AddNVMatch(list.c_str()); });
  EXPECT_NE(log.find("Loading matching records ..."), std::string::npos) << log;
  EXPECT_EQ(ws.match_records_off, 0);
  ASSERT_NE(ws.GetMatcher(0, 1), nullptr);
  EXPECT_EQ(ws.GetMatcher(0, 1)->NF, 20);

  NViewMatcher off;
  off.match_records_off = 1;
  log = Logged([&] { off.AddNVMatch(list.c_str()); });
  EXPECT_EQ(log.find("Loading matching records"), std::string::npos) << log;
  EXPECT_EQ(off.match_records_off, 1);
  EXPECT_EQ(off.GetValidImageNum(), 2);
  const TwoViewMatcher* m = off.GetMatcher(0, 1);
  EXPECT_TRUE(m == nullptr || m->NF <= 0);
}

// The same sequence-matched photos loaded one at a time and on photo
// workers (their slot threshold lowered) give the same pair records, each
// pair loaded once, also when part of the photos were loaded before.
TEST(ImageList, MatchRecordsLoadTheSameOnPhotoWorkersAsOneAtATime) {
  const int n = 14, features = 40;
  PhotoWorkspace scene(n, "", features);
  std::vector<std::string> match_paths;
  for (int k = 0; k < n; ++k) match_paths.push_back(scene.ws.image_list[k]->GetMatchFilePath());
  int written = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n && j <= i + 3; ++j) {
      const int nf = 16 + (3 * i + j) % 9;
      Points<int> matches(nf, 2);
      for (int k = 0; k < nf; ++k) matches[0][k] = k, matches[1][k] = (k + i + j) % features;
      TwoViewGeometry g;
      g.NF = nf;
      g.NH = i;
      g.F1 = 900.0f + i;
      g.F2 = 900.0f + j;
      MatchFile::WritePMatch(match_paths[i].c_str(), match_paths[j].c_str(), features, features, nf, matches);
      MatchFile::WriteIMatch(match_paths[i].c_str(), match_paths[j].c_str(), nf, g, matches);
      ++written;
    }
  }
  std::string head, all;
  for (int k = 0; k < n; ++k) (k < 5 ? head : all) += "p" + std::to_string(k) + ".jpg\n";
  all = head + all;
  WriteFile(scene.Path("head.txt"), head);
  WriteFile(scene.Path("all.txt"), all);

  struct Case {
    const char* name;
    int cores;
    int preloaded;  // the first five photos were loaded by an earlier list
    int workers;
  };
  const Case cases[] = {
      {"one core", 1, 0, 2},
      {"three cores", 3, 0, 3},
      {"sixteen cores, five photos loaded before", 16, 1, 4},
  };
  const int cores = GlobalConfig::param_compute_core_num;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NViewMatcher serial, pooled;
    // After the workspaces, whose settings reset the core count.
    GlobalConfig::param_compute_core_num = c.cores;
    serial.match_load_threads = pooled.match_load_threads = 1;
    if (c.preloaded) {
      Logged([&] { serial.AddNVMatch(scene.Path("head.txt").c_str()); });
      Logged([&] { pooled.AddNVMatch(scene.Path("head.txt").c_str()); });
    }
    pooled.match_load_pool_slots = 4;
    const std::string serial_log = Logged([&] { serial.AddNVMatch(scene.Path("all.txt").c_str()); });
    const std::string pooled_log = Logged([&] { pooled.AddNVMatch(scene.Path("all.txt").c_str()); });
    EXPECT_EQ(serial_log.find("NOTE: using"), std::string::npos) << serial_log;
    EXPECT_NE(pooled_log.find("NOTE: using " + std::to_string(c.workers) + " threads...\r\n"), std::string::npos)
        << pooled_log;

    ASSERT_EQ(pooled.image_count(), serial.image_count());
    for (int j = 1; j < serial.image_count(); ++j) {
      for (int i = 0; i < j; ++i) {
        const TwoViewMatcher* a = serial.GetMatcher(i, j);
        const TwoViewMatcher* b = pooled.GetMatcher(i, j);
        ASSERT_EQ(a == nullptr, b == nullptr) << i << " " << j;
        if (a == nullptr) continue;
        EXPECT_EQ(b->NF, a->NF) << i << " " << j;
        EXPECT_EQ(b->NM, a->NM) << i << " " << j;
        EXPECT_EQ(b->NH, a->NH) << i << " " << j;
        EXPECT_EQ(b->F1, a->F1) << i << " " << j;
        EXPECT_EQ(b->F2, a->F2) << i << " " << j;
        ASSERT_EQ(b->inlier_matches.width, a->inlier_matches.width) << i << " " << j;
        ASSERT_EQ(b->inlier_matches.height, a->inlier_matches.height) << i << " " << j;
        for (int r = 0; r < a->inlier_matches.height; ++r)
          for (int k = 0; k < a->inlier_matches.width; ++k)
            EXPECT_EQ(b->inlier_matches[r][k], a->inlier_matches[r][k]) << i << " " << j;
      }
    }
    EXPECT_EQ(serial.loaded_match_records, written);
    EXPECT_EQ(pooled.loaded_match_records, serial.loaded_match_records);
  }
  GlobalConfig::param_compute_core_num = cores;
}

TEST(ModelLoading, PruningKeepsThePhotosAFileNames) {
  const char kNone[] = "names none of the workspace's photos: nothing was deleted";
  const char kDamaged[] = "is damaged: nothing was deleted";
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    std::vector<std::string> kept;
    std::vector<const char*> said = {" images deleted\r\n"};
  };
  const std::string camera = " 1 1 0 0 0 0 0 0 0 0\n";
  const std::string cut = "NVM_V3\n4\np0.jpg" + camera + "p1.jpg" + camera + "p2.jpg 1 1 0";
  const std::string foreign =
      "NVM_V3\n2\np1.jpg" + camera + "p3.jpg" + camera + "1\n0 0 0 1 1 1 2 0 0 1 1 5 0 2 2\n\n0\n";
  const std::vector<Case> cases = {
      {"older layout without magic", "old.nvm", "2\np0.jpg 1000 0 0\np2 1000 0 0\n0\n0\n0\n", {"p0", "p2"}},
      {"current layout", "new.nvm",
       "NVM_V3 FixedK 1 2 3 4 0\n2\np1.jpg 1 1 0 0 0 0 0 0 0 0\np3.jpg 1 1 0 0 0 0 0 0 0 0\n1\n0 0 0 1 1 1 2 0 0 1 "
       "1 1 0 2 2\n\n1\np2.jpg 1 1 0 0 0 0 0 0 0 0\n0\n",
       {"p1", "p2", "p3"}},
      {"image list", "keep.txt", "p3.jpg\n", {"p3"}},
      {"every photo named", "all.txt", "p0.jpg p1.jpg\np2.jpg p3.jpg\n", {"p0", "p1", "p2", "p3"},
       {"all.txt names all 4 photos of the workspace: none was deleted"}},
      // A file that names none of the photos would empty the workspace.
      {"no photo named", "x.nvm", "0\n", {"p0", "p1", "p2", "p3"}, {kNone}},
      {"random bytes", "r.nvm", "\x93\x01zz\n", {"p0", "p1", "p2", "p3"}, {kNone}},
      {"a photo of another folder", "other.jpg", "not a photo", {"p0", "p1", "p2", "p3"}, {kNone}},
      {"a Bundler file", "b.out", "# Bundle file v0.3\n0 0\n", {"p0", "p1", "p2", "p3"}, {kNone}},
      // A damaged file would take the photos named after the damage.
      {"cut inside its cameras", "cut.nvm", cut.c_str(), {"p0", "p1", "p2", "p3"},
       {"ERROR: NVM: unable to read camera 2\r\n", kDamaged}},
      {"a point of a camera not in its model", "foreign.nvm", foreign.c_str(), {"p0", "p1", "p2", "p3"},
       {"ERROR: NVM: point 0 names camera 5 of 2\r\n", kDamaged}},
      {"older layout cut inside its cameras", "oldcut.nvm", "3\np0.jpg 1000 0 0\np2 1000 0 0\n",
       {"p0", "p1", "p2", "p3"}, {"oldcut.nvm ends inside a model's camera or point lines\r\n", kDamaged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhotoWorkspace scene(4);
    const std::string path = scene.Path(c.file);
    WriteFile(path, c.text);
    const std::string start = WorkingDirectory();
    const std::string log = Logged([&] { scene.ws.DeletePhotoNotUsed(path.c_str(), 1); });
    for (const char* said : c.said) EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    std::vector<std::string> kept;
    for (const BasicImage* p : scene.ws.image_list) {
      if (NViewMatcher::IsValidPhoto(p)) kept.push_back(p->title);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(WorkingDirectory(), start);
  }
}

TEST(ModelLoading, ReplacingLoadSwapsModelsAndAddingLoadKeepsThem) {
  PhotoWorkspace scene(4);
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {0, 1}, 4);
  ws.GetModeldImageMask();
  const std::string path = scene.Path("two.nvm");
  Logged([&] { ws.SaveNVMatch(path.c_str(), 1); });

  // Adding: the file's model joins the one in memory, photos are shared.
  Logged([&] { ws.LoadNVMatch(path.c_str(), 0); });
  ASSERT_EQ(ws.model_list.size(), 2u);
  EXPECT_EQ(ws.model_list[1]->camera_list, ws.model_list[0]->camera_list);
  EXPECT_EQ(ws.GetValidImageNum(), 4);
  EXPECT_TRUE(ws.nvm_path.empty());

  // A file that is not there replaces nothing.
  const std::string log = Logged([&] { ws.LoadNVMatch(scene.Path("gone.txt").c_str(), 1); });
  EXPECT_NE(log.find("ERROR: cannot open"), std::string::npos);
  EXPECT_EQ(ws.model_list.size(), 2u);
  EXPECT_EQ(ws.GetValidImageNum(), 4);

  // Replacing: one model, and only the photos the file names.
  Logged([&] { ws.LoadNVMatch(path.c_str(), 1); });
  ASSERT_EQ(ws.model_list.size(), 1u);
  EXPECT_EQ(ws.model_list[0]->GetValidPointCount(2), 4);
  EXPECT_EQ(ws.GetValidImageNum(), 2);
  EXPECT_EQ(ws.nvm_path, path);
}

// What a load left of the workspace: its models' cameras and points, and
// its photos.
struct Contents {
  std::vector<std::pair<int, int>> models;  // cameras, points
  int photos;
  bool operator==(const Contents& o) const { return models == o.models && photos == o.photos; }
};

Contents ContentsOf(NViewMatcher& ws) {
  Contents c{{}, ws.GetValidImageNum()};
  for (NViewMatcher::ModelNV* m : ws.model_list) {
    if (m->camera_count() > 0) c.models.push_back({m->camera_count(), m->GetValidPointCount(2)});
  }
  return c;
}

std::string Printed(const Contents& c) {
  std::string s = std::to_string(c.photos) + " photos;";
  for (const auto& m : c.models) s += " " + std::to_string(m.first) + "/" + std::to_string(m.second);
  return s;
}

// Every file the loader is given, whatever it is, either loads what it
// holds or is refused with an ERROR line before the workspace loses
// anything: replacing and adding loads alike.
TEST(ModelLoading, AFileThatGivesNothingLeavesTheWorkspaceAsItWas) {
  PhotoWorkspace scene(5);
  NViewMatcher& ws = scene.ws;
  BuildModel(ws, ws.model_list[0], {0, 1, 2, 3}, 12);
  ws.GetModeldImageMask();
  const std::string saved = scene.Path("m.nvm");
  Logged([&] { ws.SaveNVMatch(saved.c_str(), 1); });
  const std::string text = ReadFile(saved);
  // Point lines begin after the line holding the point count.
  const size_t points_at = text.find("\n12\n") + 4;
  ASSERT_NE(points_at, std::string::npos + 4);
  const size_t third_point = text.find('\n', text.find('\n', points_at) + 1) + 1;

  std::mt19937 random(7);
  std::string noise(5000, 0);
  for (char& ch : noise) ch = static_cast<char>(random());
  // A measurement of the first point names camera 99 of 4.
  std::string foreign = text;
  {
    const size_t line_end = foreign.find('\n', points_at);
    std::istringstream line(foreign.substr(points_at, line_end - points_at));
    std::string words[8];
    for (std::string& w : words) line >> w;
    const std::string head = words[0] + " " + words[1] + " " + words[2] + " " + words[3] + " " + words[4] + " " +
                             words[5] + " " + words[6] + " ";
    ASSERT_EQ(foreign.compare(points_at, head.size(), head), 0);
    foreign.replace(points_at + head.size(), words[7].size(), "99");
  }

  const Contents before = ContentsOf(ws);
  ASSERT_EQ(Printed(before), "5 photos; 4/12");
  const Contents unchanged = before;
  struct Case {
    const char* name;
    const char* file;
    std::string text;  // "<folder>" makes a folder
    const char* error;  // "": the file loads without an ERROR
    Contents replaced;  // after a replacing load; an adding load keeps the model in memory beside it
    int added_photos = 0;  // photos an adding load puts beside the five
  };
  // Photos outside every model, as the writer puts them: a block of cameras
  // at the origin without points.
  const std::string outside = "NVM_V3 \n2\nmore/q0.jpg 1000 1 0 0 0 0 0 0 0 0\nmore/q1.jpg 1000 1 0 0 0 0 0 0 0 0\n0\n"
                              "\n0\n\n#the last part of NVM file points to the PLY files\n0";
  const std::vector<Case> cases = {
      {"saved PLY", "m.ply", "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n", "is not a model file",
       unchanged},
      {"alignment", "m.aln", "1\nm.0.ply\n#\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n0\n", "is not a model file",
       unchanged},
      {"empty model", "e.nvm", "", "is empty", unchanged},
      {"empty list", "e.txt", " \n\n", "names no photo", unchanged},
      {"random bytes", "r.nvm", noise, "is not an NVM file", unchanged},
      {"negative camera count", "n.nvm", "NVM_V3\n\n-9\n", "bad camera count -9", unchanged},
      {"magic alone", "a.nvm", "NVM_V3 \n", "holds no camera", unchanged},
      {"folder", "dir.nvm", "<folder>", "is a folder", unchanged},
      {"empty track file", "e.ox", "", "is empty", unchanged},
      {"text for a track file", "x.ox", "tracks\n", "is no Bundler track file", unchanged},
      {"Bundler file without points", "c.out", "# Bundle file v0.3\n1 0\n1000 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 0\n",
       "holds no points", unchanged},
      {"cut in the third point", "t.nvm", text.substr(0, third_point + 10), "is damaged: kept 1 models, 4 cameras and 2 points",
       {{{4, 2}}, 4}},
      {"measurement out of range", "f.nvm", foreign, "names camera 99 of 4", {{{4, 12}}, 4}},
      {"one camera, a point count past the end", "bigpts1.nvm",
       "NVM_V3\n\n1\nnone.jpg 1000 1 0 0 0 1 2 3 0 0\n50000000\n", "is damaged: kept 0 models", unchanged},
      // The camera's photo is kept without its file.
      {"one camera, no points", "one.nvm", "NVM_V3\n\n1\nnone.jpg 1000 1 0 0 0 1 2 3 0 0\n0\n", "", {{}, 1}, 1},
      {"photos outside any model", "outside.nvm", outside, "", {{}, 2}, 2},
      {"one photo outside any model", "outside1.nvm", "NVM_V3 \n1\nmore/q1.jpg 1000 1 0 0 0 0 0 0 0 0\n0\n\n0\n", "",
       {{}, 1}, 1},
      {"list of a missing photo", "x.txt", "x\n", "none of the 1 photos named by", unchanged},
      {"random bytes as a list", "r.txt", noise, "photos", unchanged},
      {"empty photo alone in its folder", "fold2/x.jpg", "", "can be read", unchanged},
      {"random bytes as the only photo", "fold3/x.jpg", noise, "can be read", unchanged},
      {"folder named as a photo", "fold4/dir.jpg", "<folder>", "is a folder", unchanged},
  };
  for (int mode : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode ? ", replacing" : ", adding"));
      PhotoWorkspace again(5);
      BuildModel(again.ws, again.ws.model_list[0], {0, 1, 2, 3}, 12);
      again.ws.GetModeldImageMask();
      for (const char* title : {"q0", "q1"}) again.photos.MakePhoto(title, 30, "more");
      const std::string path = again.Path(c.file);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      if (c.text == "<folder>")
        std::filesystem::create_directory(path);
      else
        WriteFile(path, c.text);
      const std::string log = Logged([&] { again.ws.LoadNVMatch(path.c_str(), mode); });
      if (c.error[0]) {
        EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
      } else {
        EXPECT_EQ(log.find("ERROR: "), std::string::npos) << log;
      }
      Contents expected = c.replaced;
      if (expected == unchanged) {
        EXPECT_EQ(log.find("images deleted"), std::string::npos) << log;
      }
      if (mode == 0 && !(expected == unchanged)) {
        expected.models.insert(expected.models.begin(), {4, 12});
        expected.photos = 5 + c.added_photos;
      }
      EXPECT_EQ(Printed(ContentsOf(again.ws)), Printed(expected)) << log;
    }
  }

  // A file the program may not read, where the system enforces it.
  const std::string locked = scene.Path("locked.nvm");
  WriteFile(locked, text);
  chmod(locked.c_str(), 0);
  if (access(locked.c_str(), R_OK) != 0) {
    const std::string log = Logged([&] { ws.LoadNVMatch(locked.c_str(), 1); });
    EXPECT_NE(log.find("ERROR: cannot open " + locked + ": Permission denied"), std::string::npos) << log;
    EXPECT_EQ(Printed(ContentsOf(ws)), Printed(before));
  }
}

// Photos a list or a model file names that are not on disk are counted in
// one line that names the first, whatever the way in; a folder where a
// photo should be is told in its place among the photos' lines.
TEST(ModelLoading, MissingPhotosAreCountedInOneLine) {
  PhotoWorkspace scene(3);
  BuildModel(scene.ws, scene.ws.model_list[0], {0, 1, 2}, 6);
  const std::string nvm = scene.Path("m.nvm");
  Logged([&] { scene.ws.SaveNVMatch(nvm.c_str(), 1); });
  std::string text = ReadFile(nvm);
  for (const char* from : {"p1.jpg", "p2.jpg"}) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 2, from[1] == '1' ? "gone1" : "gone2");
  }
  WriteFile(scene.Path("gone.nvm"), text);
  std::filesystem::create_directory(scene.Path("sub.jpg"));
  WriteFile(scene.Path("photos.txt"), "p0.jpg\ngone1.jpg\nsub.jpg\np1.jpg\ngone2.jpg\n");
  WriteFile(scene.Path("nothing.txt"), "gone1.jpg\ngone2.jpg\n");
  // Four photos, one missing and three that cannot be read.
  scene.photos.MakePhoto("p3", 10);
  WriteFile(scene.Path("bad1.jpg"), "not a photo");
  WriteFile(scene.Path("bad2.jpg"), "");
  WriteFile(scene.Path("unreadable.txt"), "p0.jpg p1.jpg gone1.jpg bad1.jpg p2.jpg bad2.jpg sub.jpg p3.jpg\n");

  struct Case {
    const char* name;
    std::function<void(NViewMatcher&)> load;
    const char* counted;  // the one line
    int photos;           // photos (cameras without photos included) after the load
    int loaded = -1;      // "# images loaded", where told
  };
  const std::vector<Case> cases = {
      {"image list", [&](NViewMatcher& ws) { ws.AddNVMatch(scene.Path("photos.txt").c_str()); },
       "WARNING: 3 of the 5 photos named by %LIST% are not loaded: 2 do not exist (first: %GONE%) and 1 cannot be "
       "read (first: %SUB%); they are kept as empty photos, without pixels or features", 5, 2},
      {"image list with unreadable photos",
       [&](NViewMatcher& ws) { ws.AddNVMatch(scene.Path("unreadable.txt").c_str()); },
       "WARNING: 4 of the 8 photos named by %UNREADABLE% are not loaded: 1 does not exist (first: %GONE%) and 3 "
       "cannot be read (first: %BAD%); they are kept as empty photos, without pixels or features", 8, 4},
      {"list of missing photos", [&](NViewMatcher& ws) { ws.AddNVMatch(scene.Path("nothing.txt").c_str()); },
       "ERROR: none of the 2 photos named by %NOTHING% exists (first: %GONE%); nothing was loaded", 0},
      {"model file", [&](NViewMatcher& ws) { ws.AddNVMatch(scene.Path("gone.nvm").c_str()); },
       "WARNING: 2 of the 3 photos named by gone.nvm are not loaded: 2 do not exist (first: %GONE%); their cameras "
       "are kept without photos", 3},
      {"photos chosen one by one",
       [&](NViewMatcher& ws) {
         ws.AddMultiplePhoto({scene.Path("p0.jpg"), scene.Path("gone1.jpg"), scene.Path("sub.jpg"),
                              scene.Path("p1.jpg"), scene.Path("gone2.jpg")}, 0);
       },
       "WARNING: 2 of the 5 photos named do not exist and are left out (first: %GONE%)", 2},
  };
  auto fill = [&](std::string line) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"%LIST%", scene.Path("photos.txt")}, {"%NOTHING%", scene.Path("nothing.txt")},
             {"%UNREADABLE%", scene.Path("unreadable.txt")}, {"%BAD%", scene.Path("bad1.jpg")},
             {"%SUB%", scene.Path("sub.jpg")}, {"%GONE%", scene.Path("gone1.jpg")}}) {
      const size_t at = line.find(key);
      if (at != std::string::npos) line.replace(at, key.size(), value);
    }
    return line;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NViewMatcher ws;
    const std::string log = Logged([&] { c.load(ws); });
    EXPECT_NE(log.find(fill(c.counted)), std::string::npos) << log;
    EXPECT_EQ(log.find("No such file"), std::string::npos) << log;
    EXPECT_EQ(ws.GetValidImageNum(), c.photos) << log;
    if (c.loaded >= 0) {
      EXPECT_NE(log.find("# images loaded:\t" + std::to_string(c.loaded) + "\r\n"), std::string::npos) << log;
    }
    const size_t folder = log.find("sub.jpg");
    if (folder != std::string::npos) {
      // Told between the photos around it, not before them.
      EXPECT_NE(log.find(": Is a directory"), std::string::npos) << log;
      EXPECT_LT(log.find("p0\r\nimage_size"), folder) << log;
    }
  }
}

}  // namespace

namespace {

// A 64 x 48 photo of its own pattern under any name and format.
void WritePhoto(const std::string& path, int seed) {
  BitmapRGBI bitmap;
  const int pgm = path.size() > 4 && path.compare(path.size() - 4, 4, ".pgm") == 0;
  bitmap.ResizeBitmap(64, 48, pgm ? 8 : 24);
  const int bytes = 64 * 48 * (pgm ? 1 : 3);
  for (int k = 0; k < bytes; ++k) bitmap.pixels[k] = static_cast<unsigned char>((k * seed) & 0xff);
  if (pgm)
    ASSERT_TRUE(bitmap.SavePGMB(path.c_str())) << path;
  else
    ASSERT_TRUE(bitmap.SaveJPEG(path.c_str(), 90)) << path;
}

int RealPhotosTitled(const NViewMatcher& ws, const char* title) {
  int n = 0;
  for (const BasicImage* p : ws.image_list) {
    if (NViewMatcher::IsValidPhoto(p) && strcmp(p->title, title) == 0 && !p->pinned) ++n;
  }
  return n;
}

// Two photos of one title (et000.jpg beside et000.JPG or et000.pgm) would
// read and write one feature file and one match file, and which of them
// made the files on disk cannot be told. Named in one load, both are left
// out with a warning naming the other; a model file keeps their cameras
// without photos and an image list their slots. A photo of the title that
// is already loaded keeps the files, and the newcomer is left out.
TEST(ModelLoading, PhotosOfOneTitleNeverShareTheirFiles) {
  PhotoFolder folder;
  folder.MakePhoto("et000", 30);
  folder.MakePhoto("p1", 20);
  folder.MakePhoto("p2", 20);
  WritePhoto(folder.Path("et000.JPG"), 3);
  WritePhoto(folder.Path("et000.pgm"), 5);
  const std::string jpg = folder.Path("et000.jpg"), JPG = folder.Path("et000.JPG"), pgm = folder.Path("et000.pgm");
  WriteFile(folder.Path("list.txt"), "et000.jpg\np1.jpg\net000.pgm\np2.jpg\n");
  {
    // A model of et000.jpg, p1 and p2 whose third camera then names et000.JPG.
    NViewMatcher ws;
    ws.match_records_off = 1;
    for (const char* title : {"et000", "p1", "p2"}) {
      const std::string photo = folder.Path(std::string(title) + ".jpg");
      ws.AddNewImage(photo.c_str(), folder.Path(std::string(title) + ".sift").c_str(), 1);
    }
    BuildModel(ws, ws.model_list[0], {0, 1, 2}, 12);
    Logged([&] { ws.SaveNVMatch(folder.Path("m.nvm").c_str(), 1); });
    std::string text = ReadFile(folder.Path("m.nvm"));
    const size_t at = text.find("p2.jpg");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 6, "et000.JPG");
    WriteFile(folder.Path("m.nvm"), text);
  }
  auto add = [](NViewMatcher& ws, const std::string& photo) {
    ws.AddNewImage(photo.c_str(), (photo.substr(0, photo.size() - 3) + "sift").c_str(), 1);
  };
  const std::string base = folder.Path("et000");
  const std::string files = " the same feature file (" + base + ".sift) and match file (" + base + ".mat)";
  auto already = [&](const std::string& left, const char* outcome, const std::string& kept) {
    return "WARNING: " + left + " " + outcome + ": " + kept + ", already loaded, has" + files + "\r\n";
  };
  auto together = [&](const std::string& left, const char* outcome, const std::string& other) {
    return "WARNING: " + left + " " + outcome + ": " + other + ", named with it, has" + files +
           "; photos of one title are left out together, since which of them made those files cannot be told "
           "(rename one to use both)\r\n";
  };
  const char* left_out = "is left out";
  const char* camera_kept = "is left out, its camera kept without its photo";
  const char* slot_kept = "is left out, its slot kept as an empty photo";
  struct Case {
    const char* name;
    std::function<void(NViewMatcher&)> load;
    std::vector<std::string> warnings;
    int titled;    // real photos of the title after the load
    int photos;    // real photos after the load
    int slots;     // photos and camera-only photos after the load
    int cameras;   // cameras of the first model
  };
  const std::vector<Case> cases = {
      {"folder", [&](NViewMatcher& ws) {
         // The folder is listed through the working directory, which the
         // other loads leave in the folder anyway.
         if (chdir(folder.folder().c_str()) == 0) ws.AddPhotoPath(0);
       }, {together(JPG, left_out, jpg), together(jpg, left_out, JPG)}, 0, 2, 2, 0},
      {"photo opened with its folder", [&](NViewMatcher& ws) { ws.AddNVMatch(jpg.c_str()); },
       {together(jpg, left_out, JPG), together(JPG, left_out, jpg)}, 0, 2, 2, 0},
      {"image list", [&](NViewMatcher& ws) { ws.AddNVMatch(folder.Path("list.txt").c_str()); },
       {together(jpg, slot_kept, pgm), together(pgm, slot_kept, jpg)}, 0, 2, 4, 0},
      {"model file", [&](NViewMatcher& ws) { ws.AddNVMatch(folder.Path("m.nvm").c_str()); },
       {together(jpg, camera_kept, JPG), together(JPG, camera_kept, jpg)}, 0, 1, 3, 3},
      {"model added to a workspace holding the title", [&](NViewMatcher& ws) {
         add(ws, pgm);
         ws.LoadNVMatch(folder.Path("m.nvm").c_str(), 0);
       }, {already(jpg, camera_kept, pgm), already(JPG, camera_kept, pgm)}, 1, 2, 4, 3},
      {"photos added in the window", [&](NViewMatcher& ws) {
         add(ws, jpg);
         ws.AddMultiplePhoto({JPG, folder.Path("p1.jpg")}, 0);
       }, {already(JPG, left_out, jpg)}, 1, 2, 2, 0},
      {"one photo with its feature file", [&](NViewMatcher& ws) {
         add(ws, JPG);
         EXPECT_EQ(ws.AddNewImage(pgm.c_str(), folder.Path("et000.sift").c_str(), 0), -1);
       }, {already(pgm, left_out, JPG)}, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NViewMatcher ws;
    const std::string log = Logged([&] { c.load(ws); });
    EXPECT_EQ(RealPhotosTitled(ws, "et000"), c.titled) << log;
    int real = 0;
    for (const BasicImage* p : ws.image_list) real += NViewMatcher::IsValidPhoto(p) && !p->pinned;
    EXPECT_EQ(real, c.photos) << log;
    EXPECT_EQ(ws.GetValidImageNum(), c.slots) << log;
    EXPECT_EQ(ws.model_list[0]->camera_count(), c.cameras) << log;
    for (const std::string& warning : c.warnings) EXPECT_NE(log.find(warning), std::string::npos) << log;
    int warnings = 0;
    for (size_t at = log.find("WARNING: "); at != std::string::npos; at = log.find("WARNING: ", at + 1)) ++warnings;
    EXPECT_EQ(warnings, static_cast<int>(c.warnings.size())) << log;
  }
  // The list's slots follow its lines: p2, its fourth, is slot 3.
  NViewMatcher ws;
  Logged([&] { ws.AddNVMatch(folder.Path("list.txt").c_str()); });
  ASSERT_GE(ws.image_count(), 4);
  EXPECT_EQ(FullPath(ws.image_list[3]), folder.Path("p2.jpg"));
}

// A model file or image list names its photos relative to its own folder,
// which it never writes: photos load whatever their folders are called,
// each with its own feature file, and a model or list saved beside them
// reads back with all of them. Saved above such a folder, the names take it
// in: a blank is written as '"' and reads back; '"', '\\' and a tab do not,
// which the save says.
TEST(ModelLoading, PhotosLoadAndReadBackWhateverTheirFoldersAreCalled) {
  struct Case {
    const char* folder;
    bool reads_back_from_above;
  };
  const Case cases[] = {{"My \"Trip\"", false}, {"a\\b", false}, {"tab\there", false}, {"my trip", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    PhotoFolder root;
    const std::string sub = std::string(c.folder) + "/ET";
    std::vector<std::string> photos;
    for (const char* title : {"p0", "p1", "p2"}) photos.push_back(root.MakePhoto(title, 30, sub));
    NViewMatcher ws;
    std::string log = Logged([&] { ws.AddMultiplePhoto(photos, 1); });
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    ASSERT_EQ(ValidPaths(ws), photos) << log;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(ws.image_list[k]->count, 30) << "its own feature file\n" << log;
    BuildModel(ws, ws.model_list[0], {0, 1, 2}, 6);

    auto read_back = [&](const std::string& file) {
      NViewMatcher back;
      log = Logged([&] { back.AddNVMatch(file.c_str()); });
      int real = 0;
      for (const BasicImage* p : back.image_list) real += NViewMatcher::IsValidPhoto(p) && !p->pinned && p->count == 30;
      return real;
    };
    for (const char* name : {"m.nvm", "l.txt"}) {
      SCOPED_TRACE(name);
      const std::string file = root.Path(sub + "/" + name);
      log = Logged([&] {
        if (strstr(name, ".nvm"))
          ws.SaveNVMatch(file.c_str(), 0);
        else
          ws.SaveImageList(file.c_str(), 0);
      });
      EXPECT_EQ(log.find("will not read back"), std::string::npos) << log;
      EXPECT_EQ(read_back(file), 3) << log;
      // Pruning finds them too.
      NViewMatcher pruned;
      Logged([&] { pruned.AddMultiplePhoto(photos, 1); });
      log = Logged([&] { pruned.DeletePhotoNotUsed(file.c_str(), 1); });
      EXPECT_EQ(pruned.GetValidImageNum(), 3) << log;
    }
    const std::string above = root.Path("above.nvm");
    log = Logged([&] { ws.SaveNVMatch(above.c_str(), 0); });
    EXPECT_EQ(log.find("WARNING: 3 photos named in above.nvm will not read back: a load looks for ") ==
                  std::string::npos,
              c.reads_back_from_above)
        << log;
    EXPECT_EQ(read_back(above), c.reads_back_from_above ? 3 : 0) << log;
  }

  // Saved in a folder whose name holds a '\\', the steps up to photos
  // outside it would be counted through that '\\' as well: they are named by
  // their absolute paths, which read back.
  PhotoFolder root;
  std::vector<std::string> photos;
  for (const char* title : {"p0", "p1", "p2"}) photos.push_back(root.MakePhoto(title, 30, "ET"));
  NViewMatcher ws;
  Logged([&] { ws.AddMultiplePhoto(photos, 1); });
  BuildModel(ws, ws.model_list[0], {0, 1, 2}, 6);
  std::filesystem::create_directories(root.Path("a\\b"));
  for (const char* name : {"a\\b/m.nvm", "a\\b/l.txt"}) {
    SCOPED_TRACE(name);
    const std::string file = root.Path(name);
    std::string log = Logged([&] {
      if (strstr(name, ".nvm"))
        ws.SaveNVMatch(file.c_str(), 0);
      else
        ws.SaveImageList(file.c_str(), 0);
    });
    EXPECT_EQ(log.find("will not read back"), std::string::npos) << log;
    EXPECT_NE(ReadFile(file).find(photos[0]), std::string::npos) << ReadFile(file);
    NViewMatcher back;
    log = Logged([&] { back.AddNVMatch(file.c_str()); });
    EXPECT_EQ(ValidPaths(back), photos) << log;
  }
}

// Photo names that model files and image lists cannot write so that they
// read back: a double quote reads back as a blank and a backslash as '/'
// (and both would give the photo another feature file at once), so such a
// photo is refused with a line naming it, as is one whose title begins
// with the mark of a placeholder or a camera-only photo; a name whose
// extension the readers do not know reads back with ".jpg" added, which
// the save says.
TEST(ModelLoading, NamesThatWouldNotReadBackAreRefusedOrToldAtTheSave) {
  PhotoFolder folder;
  folder.MakePhoto("p0", 20);
  folder.MakePhoto("p1", 20);
  const std::vector<std::string> unwritable = {folder.Path("a\"b.jpg"), folder.Path("back\\slash.jpg"),
                                               folder.Path("tab\tname.jpg")};
  for (const std::string& name : unwritable) WritePhoto(name, 7);
  NViewMatcher ws;
  std::string log = Logged([&] {
    ws.AddMultiplePhoto({folder.Path("p0.jpg"), unwritable[0], unwritable[1], unwritable[2], folder.Path("p1.jpg")},
                        0);
  });
  EXPECT_EQ(ws.GetValidImageNum(), 2) << log;
  for (const std::string& name : unwritable) {
    EXPECT_NE(log.find("ERROR: " + name + " is left out: its name holds a double quote, a backslash or white space "
                       "other than a blank, which model files and image lists cannot name so that it reads back\r\n"),
              std::string::npos)
        << log;
  }

  // Titles the workspace takes for a placeholder or a camera-only photo.
  for (const char* title : {"?mark", "*star"}) {
    const std::string name = folder.Path(std::string(title) + ".jpg");
    WritePhoto(name, 11);
    log = Logged([&] { ws.AddMultiplePhoto({name}, 0); });
    EXPECT_NE(log.find("ERROR: " + name + " is left out: a photo name beginning with '" + title[0] + "' is taken for "
                       "a "),
              std::string::npos)
        << log;
    EXPECT_EQ(ws.GetValidImageNum(), 2) << log;
  }

  // A JPEG named .jpeg loads through the fallback reader; written into a
  // model file or a list, it would be looked for as .jpeg.jpg.
  BitmapRGBI::ExternalImageLoadFunc = GlobalUtil::DevilLoadImage;
  WritePhoto(folder.Path("c.jpeg"), 9);
  const int slot = ws.AddNewImage(folder.Path("c.jpeg").c_str(), folder.Path("c.sift").c_str(), 0);
  BitmapRGBI::ExternalImageLoadFunc = nullptr;
  ASSERT_TRUE(slot >= 0 && NViewMatcher::IsValidPhoto(ws.image_list[slot]));
  for (const char* file : {"all.nvm", "all.txt"}) {
    SCOPED_TRACE(file);
    log = Logged([&] {
      const std::string path = folder.Path(file);
      if (strstr(file, ".nvm"))
        ws.SaveNVMatch(path.c_str(), 0);
      else
        ws.SaveImageList(path.c_str(), 0);
    });
    EXPECT_NE(log.find("WARNING: 1 photo named in "), std::string::npos) << log;
    EXPECT_NE(log.find(" will not read back: a load looks for " + folder.Path("c.jpeg.jpg") + " in place of " +
                       folder.Path("c.jpeg") + "\r\n"),
              std::string::npos)
        << log;
  }
}

}  // namespace
