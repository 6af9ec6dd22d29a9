// What cmvs hands to genOption (the cluster file "ske.dat") and what
// genOption hands to pmvs2 (one option file per cluster). The program itself
// reads neither, except the "maxAngle 10" line it may rewrite.
#ifndef KORV_STANDINS_DENSE_DENSECLUSTERS_H
#define KORV_STANDINS_DENSE_DENSECLUSTERS_H

#include <string>
#include <vector>

#include "DenseExport.h"

namespace dense {

// A cluster's own photos, whose points it reconstructs, and the other photos
// that also see those points and help to check them.
struct Cluster {
  std::vector<int> images;
  std::vector<int> others;
};

// Each sparse point belongs to the nearest camera that sees it, and so to
// that camera's cluster: the clusters of a folder share no point. -1 for a
// point seen by fewer than two cameras, which no cluster reconstructs.
int OwnerCamera(const DenseExport& folder, const SparsePoint& point);

// Splits the cameras into ceil(n / max_images) clusters of neighbouring
// cameras, ordered along the axis of widest camera spread.
std::vector<Cluster> MakeClusters(const DenseExport& folder, int max_images);

std::string FormatClusters(int camera_count, const std::vector<Cluster>& clusters);
bool ReadClusters(const std::string& path, int& camera_count, std::vector<Cluster>& clusters);

struct PmvsOptions {
  int level = 1;           // photos are used at 1/2^level of their size
  int csize = 2;           // one point per csize x csize pixels of that size
  double threshold = 0.7;  // least mean normalised cross-correlation kept
  int wsize = 7;           // correlation window, in samples per side
  int min_images = 3;      // least number of photos that must agree
  int cpus = 1;
  double max_angle = 10;
  std::vector<int> images;  // "timages"
  std::vector<int> others;  // "oimages"
};

std::string FormatOptions(const PmvsOptions& options, int cluster);
// Reads and checks an option file; camera numbers must lie below camera_count.
bool ReadOptions(const std::string& path, int camera_count, PmvsOptions& options);
// Says what is out of range, or returns an empty text.
std::string CheckOptions(const PmvsOptions& options);

}  // namespace dense

#endif
