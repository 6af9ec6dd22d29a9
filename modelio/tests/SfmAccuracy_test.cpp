// The `sfm` mode run through the program itself on photos with known
// cameras: every photo registered in one model, camera centres and focal
// lengths close to the truth, and on the ET photos (realdata) all nine in
// one model with a small reprojection error. The model file is read back by
// a reader of this test's own.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modelio/tests/SfmAccuracy.h"
#include "foundation/tests/ProcessRun.h"

namespace {

namespace fs = std::filesystem;
using sfm_accuracy::AlignToTruth;
using sfm_accuracy::Alignment;
using sfm_accuracy::Model;
using sfm_accuracy::ReadNvm;
using sfm_accuracy::ReadTruth;

using ProgramRun = korv_test::ProcessRun;

ProgramRun RunProgram(const std::string& name, const std::vector<std::string>& args) {
  return korv_test::RunProcess("", name, args);
}

class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/korv_sfm_XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Ten small photos on an arc with radial distortion: the camera added last
// must still get its own focal length and distortion.
TEST(SfmProgram, RegistersEveryPhotoCloseToTheTruth) {
  TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string photos = temp.path() + "/photos";
  const ProgramRun made = RunProgram("synth", {"--out", photos, "--count", "10", "--size", "480x360", "--path", "arc",
                                                    "--k1", "0.1", "--threads", "2"});
  ASSERT_EQ(made.status, 0) << made.output;

  const std::string nvm = temp.path() + "/model.nvm";
  const ProgramRun run = RunProgram("korvantis", {"sfm", photos + "/", nvm});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<Model> models = ReadNvm(nvm);
  ASSERT_EQ(models.size(), 1u) << run.output;
  const Model& model = models[0];
  ASSERT_EQ(model.cameras.size(), 10u) << run.output;
  EXPECT_GT(model.points, 300);
  EXPECT_LT(model.reprojection_mean, 0.5);

  const Alignment a = AlignToTruth(model, ReadTruth(photos + "/cameras.txt"));
  EXPECT_EQ(a.matched, 10);
  EXPECT_LT(a.centre_error_max, 0.01);
  // RANSAC draws differ from run to run; on ten small photos focal length
  // and k1 trade off against each other by a few per cent. A camera left at
  // its starting k1 of 0 is off by 0.1.
  EXPECT_LT(a.focal_error_max, 0.04);
  EXPECT_LT(a.k1_error_max, 0.05);
}

TEST(SfmProgramRealData, EtPhotosMakeOneModelWithSmallError) {
  const fs::path source = KORV_SHARED_DATA_DIR "ET";
  if (!fs::exists(source / "et000.jpg")) GTEST_SKIP() << "no ET photos in " KORV_SHARED_DATA_DIR;
  TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  const fs::path photos = fs::path(temp.path()) / "et";
  fs::create_directories(photos);
  for (const fs::directory_entry& e : fs::directory_iterator(source))
    if (e.path().extension() == ".jpg") fs::copy_file(e.path(), photos / e.path().filename());

  const std::string nvm = temp.path() + "/et.nvm";
  const ProgramRun run = RunProgram("korvantis", {"sfm", photos.string() + "/", nvm});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<Model> models = ReadNvm(nvm);
  ASSERT_EQ(models.size(), 1u) << run.output;
  EXPECT_EQ(models[0].cameras.size(), 9u);
  EXPECT_GT(models[0].points, 500);
  EXPECT_LT(models[0].reprojection_mean, 1.0);
}

}  // namespace
