// Stand-in for the outside program `pmvs2`:
//   pmvs2 <dense folder/> <option file name>
// Grows dense points for the option file's photos and writes them to
// "models/<name>.ply" and "models/<name>.patch", the same points in the same
// order. Exit status 0 on success (also when no point was found), 2 on any
// failure; a failed run leaves earlier results as they were.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "DenseClusters.h"
#include "DenseCommon.h"
#include "DenseExport.h"
#include "Densify.h"

namespace {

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
