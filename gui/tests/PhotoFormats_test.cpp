// The program on photos that are not plain JPEG files: a photo folder
// holding files that cannot be read or that decode with warnings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
  int status = -1;
  std::string out;  // standard output: the log
  std::string err;  // standard error
};

// Runs a program of the program folder in `cwd`, standard error apart.
ProgramRun RunProgram(const std::string& cwd, const std::string& name, const std::vector<std::string>& args) {
  ProgramRun run;
  const std::string program = std::string(KORV_BIN_DIR) + name;
  const std::string err_path = cwd + "/.stderr";
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fds[1], 1);
    if (err >= 0) dup2(err, 2);
    close(fds[0]);
    close(fds[1]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) run.out.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  fs::remove(err_path);
  return run;
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The camera names of every model in a model file.
std::vector<std::string> ModelCameras(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream in(path);
  std::string header;
  if (!std::getline(in, header) || header.rfind("NVM_V3", 0) != 0) return names;
  for (int cameras; in >> cameras && cameras > 0;) {
    for (int c = 0; c < cameras; ++c) {
      std::string name, rest;
      in >> name;
      std::getline(in, rest);
      names.push_back(fs::path(name).filename().string());
    }
    int points = 0;
    in >> points;
    std::string line;
    std::getline(in, line);
    for (int p = 0; p < points; ++p) std::getline(in, line);
  }
  return names;
}

std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines of the log that contain `text`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(log))
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

class PhotoFormats : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korv_formats_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(pattern, resolved), nullptr);
    root_ = resolved;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
    else std::fprintf(stderr, "kept %s\n", root_.c_str());
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // `count` 320 x 240 photos of the synthetic room on an arc, in photos/.
  void Render(int count) {
    const ProgramRun run = RunProgram(root_, "synth",
                               {"--out", Path("photos"), "--count", std::to_string(count), "--size", "320x240", "--path",
                                "arc", "--arc", "90", "--threads", "2"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  std::string root_;
};

TEST_F(PhotoFormats, UnreadablePhotosAreNamedAndTheOthersReconstructed) {
  ASSERT_NO_FATAL_FAILURE(Render(11));
  // The eleventh photo is cut at two thirds: it still decodes, with a warning.
  const std::string cut = Path("photos/synth_0010.jpg");
  const std::string whole = ReadFile(cut);
  WriteFile(cut, whole.substr(0, whole.size() * 2 / 3));
  WriteFile(Path("photos/notes.jpg"), "These are not the photos you are looking for.\n");
  WriteFile(Path("photos/empty.jpg"), "");

  // The image-list mode reads the cut photo while the one before it is
  // detected; its warning still comes with its own report.
  WriteFile(Path("photos/list.txt"), "synth_0009.jpg\nsynth_0010.jpg\nnotes.jpg\nempty.jpg\n");
  const ProgramRun listed = RunProgram(root_, "korvantis", {"brinvex", Path("photos/list.txt")});
  EXPECT_EQ(listed.status, 1) << listed.out;
  const std::vector<std::string> lines = Lines(listed.out);
  const auto warning = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.rfind("WARNING: ", 0) == 0; });
  ASSERT_TRUE(warning != lines.end() && warning + 1 != lines.end()) << listed.out;
  EXPECT_EQ(*warning, "WARNING: " + cut + ": Corrupt JPEG data: premature end of data segment");
  EXPECT_EQ(*(warning + 1), "synth_0010") << listed.out;
  EXPECT_EQ(LinesWith(listed.out, "# SIFT:").size(), 2u) << listed.out;
  for (const char* name : {"notes.jpg", "empty.jpg"}) {
    const std::vector<std::string> named = LinesWith(listed.out, name);
    ASSERT_EQ(named.size(), 2u) << listed.out;
    EXPECT_EQ(named[0].rfind("ERROR: Unable to read " + Path("photos/") + name + ": ", 0), 0u) << named[0];
    EXPECT_EQ(named[1], std::string(name) + ", failed");
  }
  EXPECT_EQ(listed.err.find("JPEG"), std::string::npos) << listed.err;

  const ProgramRun run = RunProgram(root_, "korvantis", {"sfm", Path("photos/"), Path("model.nvm")});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> notes = LinesWith(run.out, "notes.jpg");
  ASSERT_EQ(notes.size(), 1u) << run.out;
  EXPECT_EQ(notes[0], "ERROR: Unable to read " + Path("photos/notes.jpg") + ": Not a JPEG file: starts with 0x54 0x68");
  EXPECT_EQ(LinesWith(run.out, "empty.jpg"),
            std::vector<std::string>{"ERROR: Unable to read " + Path("photos/empty.jpg") + ": empty file"});
  const std::vector<std::string> warned = LinesWith(run.out, "WARNING: " + cut + ": ");
  ASSERT_FALSE(warned.empty()) << run.out;
  EXPECT_NE(warned[0].find("Corrupt JPEG data"), std::string::npos) << warned[0];
  EXPECT_EQ(run.err.find("JPEG"), std::string::npos) << run.err;

  // Whole lines: every message starts its own line, no list position is
  // left without its photo.
  const std::regex dangling("^[0-9]+: ([0-9]+: |Loading|ERROR)");
  for (const std::string& line : Lines(run.out)) {
    EXPECT_FALSE(std::regex_search(line, dangling)) << line;
    const size_t error = line.find("ERROR: "), warning = line.find("WARNING: ");
    EXPECT_TRUE(error == std::string::npos || error == 0) << line;
    EXPECT_TRUE(warning == std::string::npos || warning == 0) << line;
  }
  const std::vector<std::string> cameras = ModelCameras(Path("model.nvm"));
  for (int k = 0; k < 10; ++k) {
    char name[32];
    snprintf(name, sizeof(name), "synth_%04d.jpg", k);
    EXPECT_NE(std::find(cameras.begin(), cameras.end(), name), cameras.end()) << name << "\n" << run.out;
  }
}

}  // namespace
