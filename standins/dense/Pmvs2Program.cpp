// Stand-in for the outside program `pmvs2`:
//   pmvs2 <dense folder/> <option file name>
// Grows dense points for the option file's photos and writes them to
// "models/<name>.ply" and "models/<name>.patch", the same points in the same
// order. Exit status 0 on success (also when no point was found), 2 on any
// failure; a failed run leaves earlier results as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DenseClusters.h"
#include "DenseCommon.h"
#include "DenseExport.h"
#include "Densify.h"

namespace {

// Test switch: with KORV_PMVS_PAUSE naming a fifo, the run says "pmvs2:
// paused" once its points are grown and waits until a byte is written into
// the fifo before it writes them, so that a test can act while it runs.
void PauseWhenAsked() {
  const char* fifo = std::getenv("KORV_PMVS_PAUSE");
  if (fifo == nullptr || fifo[0] == 0) return;
  // Open before the line goes out, so that a writer who saw it finds a
  // reader; opened for writing too, so that it never reads as ended.
  const int fd = open(fifo, O_RDWR | O_CLOEXEC);
  std::printf("pmvs2: paused\n");
  std::fflush(stdout);
  char byte;
  while (fd >= 0 && read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (fd >= 0) close(fd);
}

int Run(int argc, char** argv) {
  if (argc != 3 || !*argv[2]) {
    std::fprintf(stderr, "ERROR: wrong command line\nusage: pmvs2 <dense folder/> <option file name>\n");
    return dense::kFailure;
  }
  std::string folder = dense::FolderArgument(argv[1]);
  std::string name = argv[2];

  dense::DenseExport scene;
  if (!dense::ReadDenseExport(folder, scene)) return dense::kFailure;
  dense::PmvsOptions options;
  if (!dense::ReadOptions(folder + name, static_cast<int>(scene.cameras.size()), options)) return dense::kFailure;

  std::vector<dense::DensePoint> points;
  if (!dense::Densify(scene, options, points)) return dense::kFailure;

  PauseWhenAsked();
  std::string models = folder + "models";
  if (mkdir(models.c_str(), 0755) != 0 && errno != EEXIST)
    return dense::Error("cannot create " + models + ": " + std::strerror(errno)), dense::kFailure;
  if (!dense::WriteFilesWhole({{models + "/" + name + ".ply", dense::FormatPly(points)},
                               {models + "/" + name + ".patch", dense::FormatPatches(points)}}))
    return dense::kFailure;
  std::printf("pmvs2: %zu points for %zu photos (maxAngle %g)\n", points.size(), options.images.size(),
              options.max_angle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return dense::RunGuarded([&] { return Run(argc, argv); });
}
