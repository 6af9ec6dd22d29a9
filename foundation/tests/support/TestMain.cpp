// The main of every test program. Each program (one test, as CTest runs
// them) gets a home and settings folders of its own in the temporary
// folder: GTK keeps the file chooser's mode, the recent-files list and
// caches there, and a test must neither read what the user's own runs left
// nor leave anything behind for them. Programs a test starts inherit them.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Names the home a test program made; a program that finds it set (a
// death-test child run again from the start) lives in its parent's home.
const char kHomeVariable[] = "KORV_TEST_HOME";
const char kHomePrefix[] = "korv-home-";

std::string g_private_home;
pid_t g_owner = 0;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveTree(const std::string& folder) { nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Forked children (death tests) exit through here too: only the process
// that made the folder removes it.
void RemovePrivateHome() {
  if (getpid() == g_owner && !g_private_home.empty()) RemoveTree(g_private_home);
}

// A test program killed by a signal or a timeout cannot remove its home:
// the next one clears the homes of this user whose maker has ended.
void RemoveOrphanedHomes(const std::string& tmp) {
  DIR* dir = opendir(tmp.c_str());
  if (dir == nullptr) return;
  const size_t prefix = sizeof(kHomePrefix) - 1;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix, kHomePrefix) != 0) continue;
    char* end = nullptr;
    const long pid = strtol(name.c_str() + prefix, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '-') continue;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = tmp + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) continue;
    RemoveTree(path);
  }
  closedir(dir);
}

bool MakePrivateHome() {
  const char* inherited = getenv(kHomeVariable);
  struct stat info;
  if (inherited && *inherited && stat(inherited, &info) == 0 && S_ISDIR(info.st_mode)) return true;

  const char* tmp_variable = getenv("TMPDIR");
  const std::string tmp = tmp_variable && *tmp_variable ? tmp_variable : "/tmp";
  RemoveOrphanedHomes(tmp);
  std::string folder = tmp + "/" + kHomePrefix + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(&folder[0])) return false;
  g_private_home = folder;
  g_owner = getpid();
  atexit(RemovePrivateHome);
  const std::pair<const char*, const char*> variables[] = {
      {kHomeVariable, ""},
      {"HOME", ""},
      {"XDG_CONFIG_HOME", "/.config"},
      {"XDG_DATA_HOME", "/.local/share"},
      {"XDG_CACHE_HOME", "/.cache"},
      {"XDG_STATE_HOME", "/.local/state"},
  };
  for (const auto& [name, sub] : variables) {
    const std::string path = folder + sub;
    if (setenv(name, path.c_str(), 1) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!MakePrivateHome()) {
    perror("test main: cannot make a private home folder");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
