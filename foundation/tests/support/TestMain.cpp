// The main of every test program. Each program (one test, as CTest runs
// them) gets a home and settings folders of its own in the temporary
// folder: GTK keeps the file chooser's mode, the recent-files list and
// caches there, and a test must neither read what the user's own runs left
// nor leave anything behind for them. Programs a test starts inherit them.
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string g_private_home;
pid_t g_owner = 0;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Forked children (death tests) exit through here too: only the process
// that made the folder removes it.
void RemovePrivateHome() {
  if (getpid() == g_owner && !g_private_home.empty())
    nftw(g_private_home.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool MakePrivateHome() {
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/korv-home-XXXXXX";
  if (!mkdtemp(&folder[0])) return false;
  g_private_home = folder;
  g_owner = getpid();
  atexit(RemovePrivateHome);
  const std::pair<const char*, const char*> variables[] = {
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
