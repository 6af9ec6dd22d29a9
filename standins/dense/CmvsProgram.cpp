// Stand-in for the outside program `cmvs`:
//   cmvs <dense folder/> <most photos per cluster> <threads>
// Checks the export (image list, camera files, photos, bundle file) and
// splits its photos into clusters, written to "ske.dat" for genOption.
// Exit status 0 on success, 2 on any failure.
#include <atomic>
#include <cstdio>
#include <string>

#include "DenseClusters.h"
#include "DenseCommon.h"
#include "DenseExport.h"

namespace {

int Run(int argc, char** argv) {
  int max_images = 0, threads = 0;
  if (argc != 4 || !dense::ParseInt(argv[2], max_images) || !dense::ParseInt(argv[3], threads) ||
      max_images < 1 || threads < 1) {
    std::fprintf(stderr, "ERROR: wrong command line\nusage: cmvs <dense folder/> <most photos per cluster, 1 or more> <threads, 1 or more>\n");
    return dense::kFailure;
  }
  std::string folder = dense::FolderArgument(argv[1]);
  dense::DenseExport scene;
  if (!dense::ReadDenseExport(folder, scene)) return dense::kFailure;

  // Every photo must decode; 1/8 of the size is enough to find damage.
  std::atomic<bool> photos_ok(true);
  dense::ParallelFor(static_cast<int>(scene.cameras.size()), threads, [&](int k) {
    dense::Photo photo;
    if (!dense::ReadPhoto(scene.cameras[k].photo, 3, photo)) photos_ok = false;
  });
  if (!photos_ok) return dense::kFailure;

  std::vector<dense::Cluster> clusters = dense::MakeClusters(scene, max_images);
  if (!dense::WriteFilesWhole({{folder + "ske.dat",
                                dense::FormatClusters(static_cast<int>(scene.cameras.size()), clusters)}}))
    return dense::kFailure;
  std::printf("cmvs: %zu photos, %zu sparse points, %zu cluster%s\n", scene.cameras.size(), scene.points.size(),
              clusters.size(), clusters.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return dense::RunGuarded([&] { return Run(argc, argv); });
}
