// Stand-in for the outside program `genOption`:
//   genOption <dense folder/> <level> <csize> <threshold> <wsize> <minImageNum> <CPU>
// Reads the clusters that cmvs wrote to "ske.dat" and writes one option
// file "option-%04d" per cluster and the batch file "pmvs.sh" that runs
// pmvs2 on each. Exit status 0 on success, 2 on any failure.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "DenseClusters.h"
#include "DenseCommon.h"

namespace {

int Run(int argc, char** argv) {
  dense::PmvsOptions options;
  if (argc != 8 || !dense::ParseInt(argv[2], options.level) || !dense::ParseInt(argv[3], options.csize) ||
      !dense::ParseReal(argv[4], options.threshold) || !dense::ParseInt(argv[5], options.wsize) ||
      !dense::ParseInt(argv[6], options.min_images) || !dense::ParseInt(argv[7], options.cpus)) {
    std::fprintf(stderr, "ERROR: wrong command line\nusage: genOption <dense folder/> <level> <csize> <threshold> <wsize> "
                         "<minImageNum> <CPU>\n");
    return dense::kFailure;
  }
  std::string problem = dense::CheckOptions(options);
  if (!problem.empty()) return dense::Error(problem), dense::kFailure;
  std::string folder = dense::FolderArgument(argv[1]);
  if (!dense::IsFolder(folder)) return dense::Error("no dense folder " + folder), dense::kFailure;

  int camera_count = 0;
  std::vector<dense::Cluster> clusters;
  if (!dense::ReadClusters(folder + "ske.dat", camera_count, clusters)) return dense::kFailure;

  std::vector<std::pair<std::string, std::string>> files;
  // The program takes each option name from the first "option" of a line to
  // its end, so no other text of the file may hold that word: the lines name
  // the folder through the script's own place, not by its path, which may.
  std::string batch = "#!/bin/sh\n";
  for (size_t c = 0; c < clusters.size(); ++c) {
    char name[32];
    std::snprintf(name, sizeof(name), "option-%04d", static_cast<int>(c));
    options.images = clusters[c].images;
    options.others = clusters[c].others;
    files.emplace_back(folder + name, dense::FormatOptions(options, static_cast<int>(c)));
    batch += std::string("pmvs2 \"$(dirname \"$0\")/\" ") + name + "\n";
  }
  // Last, so that a batch file never names an option file not yet written.
  files.emplace_back(folder + "pmvs.sh", batch);
  if (!dense::WriteFilesWhole(files)) return dense::kFailure;
  std::printf("genOption: %zu option file%s\n", clusters.size(), clusters.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return dense::RunGuarded([&] { return Run(argc, argv); });
}
