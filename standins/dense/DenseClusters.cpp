/*
 * Turns a dense export into clusters and option files for the multi-view stereo steps, and reads
 * both back. MakeClusters orders the cameras along the axis where their centres spread most, cuts
 * that order into consecutive clusters of near-equal size, then gives each sparse point to its
 * OwnerCamera's cluster. Every camera of another cluster that sees such a point becomes one of
 * that cluster's helper photos. FormatClusters writes the "SKE" text that ReadClusters parses back
 * with range checks. FormatOptions and ReadOptions do the same for the key-per-line option file,
 * whose values CheckOptions bounds. Each reader changes its output only on success.
 */
#include "DenseClusters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "DenseCommon.h"

namespace dense {

namespace {

// Upper bound on the camera count ReadClusters accepts, so a damaged header cannot size huge
// lists.
constexpr int kMaxClusterCameras = 1 << 20;

// Writes the numbers space-separated and always ends the line, so an empty list still yields a
// bare newline.
void AppendList(std::string& out, const std::vector<int>& list) {
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) out += ' ';
    out += std::to_string(list[k]);
  }
  out += '\n';
}

// "%.9g" writes the shortest form needed, for example 0.7 as "0.7" and 10 as "10".
std::string Real(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.9g", value);
  return text;
}

// "n i1 .. in", or PMVS's range form "-1 first end" (end not included).
bool ReadImageList(std::istringstream& words, int camera_count, std::vector<int>& list) {
  long long n;
  if (!(words >> n)) return false;
  list.clear();
  // Range form example: "-1 2 5" yields cameras 2, 3, 4; "-1 3 3" yields an empty list.
  if (n == -1) {
    long long first, end;
    if (!(words >> first >> end) || first < 0 || end > camera_count || first > end) return false;
    for (long long k = first; k < end; ++k) list.push_back(static_cast<int>(k));
    return true;
  }
  if (n < 0 || n > camera_count) return false;
  for (long long k = 0; k < n; ++k) {
    long long image;
    if (!(words >> image) || image < 0 || image >= camera_count) return false;
    list.push_back(static_cast<int>(image));
  }
  return true;
}

}  // namespace

// Squared distances are enough to compare; strict "<" keeps the first listed camera on a tie.
int OwnerCamera(const DenseExport& folder, const SparsePoint& point) {
  if (point.cameras.size() < 2) return -1;
  int owner = -1;
  double nearest = HUGE_VAL;
  for (int c : point.cameras) {
    const double* C = folder.cameras[c].centre;
    double d = 0;
    for (int k = 0; k < 3; ++k) d += (C[k] - point.X[k]) * (C[k] - point.X[k]);
    if (d < nearest) nearest = d, owner = c;
  }
  return owner;
}

std::vector<Cluster> MakeClusters(const DenseExport& folder, int max_images) {
  int n = static_cast<int>(folder.cameras.size());
  if (max_images < 1) max_images = 1;
  // Rounds up, for example n = 10 and max_images = 4 give 3 clusters.
  int count = (n + max_images - 1) / max_images;
  std::vector<int> order(n);
  for (int k = 0; k < n; ++k) order[k] = k;
  // With one cluster the order does not matter, so the axis search and sort are skipped.
  if (count > 1) {
    int axis = 0;
    double widest = -1;
    for (int a = 0; a < 3; ++a) {
      double lo = HUGE_VAL, hi = -HUGE_VAL;
      for (const ExportCamera& c : folder.cameras) {
        lo = std::min(lo, c.centre[a]);
        hi = std::max(hi, c.centre[a]);
      }
      if (hi - lo > widest) widest = hi - lo, axis = a;
    }
    // stable_sort keeps cameras with equal coordinates in index order, so the split does not vary
    // between runs.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return folder.cameras[a].centre[axis] < folder.cameras[b].centre[axis];
    });
  }
  std::vector<Cluster> clusters(count);
  std::vector<int> cluster_of(n);
  for (int c = 0, next = 0; c < count; ++c) {
    // Sizes differ by at most one, none above max_images.
    int size = n / count + (c < n % count ? 1 : 0);
    for (int k = 0; k < size; ++k, ++next) {
      clusters[c].images.push_back(order[next]);
      cluster_of[order[next]] = c;
    }
    // Each cluster's own list is written in ascending index order, whatever the spatial order was.
    std::sort(clusters[c].images.begin(), clusters[c].images.end());
  }
  // One flag per cluster and camera, so a camera seen through many points is listed once per
  // cluster.
  std::vector<std::vector<char>> helps(count, std::vector<char>(n, 0));
  for (const SparsePoint& p : folder.points) {
    int owner = OwnerCamera(folder, p);
    // Points seen by fewer than two cameras join no cluster and add no helpers.
    if (owner < 0) continue;
    int c = cluster_of[owner];
    for (int camera : p.cameras)
      if (cluster_of[camera] != c) helps[c][camera] = 1;
  }
  // Scanning k upward lists helper photos in ascending index order.
  for (int c = 0; c < count; ++c)
    for (int k = 0; k < n; ++k)
      if (helps[c][k]) clusters[c].others.push_back(k);
  return clusters;
}

std::string FormatClusters(int camera_count, const std::vector<Cluster>& clusters) {
  // The header holds the camera count and cluster count, then each cluster gives its two sizes
  // followed by its two lists on their own lines.
  std::string out = "SKE\n" + std::to_string(camera_count) + " " + std::to_string(clusters.size()) + "\n";
  for (const Cluster& c : clusters) {
    out += std::to_string(c.images.size()) + " " + std::to_string(c.others.size()) + "\n";
    AppendList(out, c.images);
    AppendList(out, c.others);
  }
  return out;
}

bool ReadClusters(const std::string& path, int& camera_count, std::vector<Cluster>& clusters) {
  std::ifstream in(path);
  // Error prints the message and returns false, so each check reports and fails in one step.
  if (!in) return Error("cannot read the cluster file " + path + " (run cmvs first)");
  std::string word;
  long long cameras = -1, count = -1;
  if (!(in >> word) || word != "SKE" || !(in >> cameras >> count) || cameras < 1 ||
      cameras > kMaxClusterCameras || count < 0 || count > cameras)
    return Error("damaged cluster file " + path);
  // Filled in a local vector and swapped in at the end, so the caller's clusters stay untouched on
  // any failure.
  std::vector<Cluster> result(count);
  for (Cluster& c : result) {
    long long images = -1, others = -1;
    if (!(in >> images >> others) || images < 1 || images > cameras || others < 0 || others > cameras)
      return Error("damaged cluster file " + path);
    // Image numbers are read as one run: the first "images" go to the cluster's own photos, the
    // rest to its helpers.
    for (long long k = 0; k < images + others; ++k) {
      long long image = -1;
      if (!(in >> image) || image < 0 || image >= cameras) return Error("damaged cluster file " + path);
      (k < images ? c.images : c.others).push_back(static_cast<int>(image));
    }
  }
  camera_count = static_cast<int>(cameras);
  clusters.swap(result);
  return true;
}

std::string FormatOptions(const PmvsOptions& o, int cluster) {
  std::string out = "# written by genOption for cluster " + std::to_string(cluster) + "\n";
  out += "level " + std::to_string(o.level) + "\n";
  out += "csize " + std::to_string(o.csize) + "\n";
  out += "threshold " + Real(o.threshold) + "\n";
  out += "wsize " + std::to_string(o.wsize) + "\n";
  out += "minImageNum " + std::to_string(o.min_images) + "\n";
  out += "CPU " + std::to_string(o.cpus) + "\n";
  out += "maxAngle " + Real(o.max_angle) + "\n";
  // With no photos the line reads "timages 0" with no trailing space, since AppendList adds only
  // the newline.
  out += "timages " + std::to_string(o.images.size()) + (o.images.empty() ? "" : " ");
  AppendList(out, o.images);
  out += "oimages " + std::to_string(o.others.size()) + (o.others.empty() ? "" : " ");
  AppendList(out, o.others);
  return out;
}

std::string CheckOptions(const PmvsOptions& o) {
  if (o.level < 0 || o.level > 8) return "level must lie in 0..8";
  if (o.csize < 1 || o.csize > 1024) return "csize must lie in 1..1024";
  // Written as a negated range test so a NaN threshold also fails.
  if (!(o.threshold >= -1 && o.threshold <= 1)) return "threshold must lie in -1..1";
  if (o.wsize < 2 || o.wsize > 64) return "wsize must lie in 2..64";
  if (o.min_images < 1 || o.min_images > 1024) return "minImageNum must lie in 1..1024";
  if (o.cpus < 1 || o.cpus > 1024) return "CPU must lie in 1..1024";
  if (!(o.max_angle > 0 && o.max_angle <= 180)) return "maxAngle must lie in (0, 180]";
  return "";
}

bool ReadOptions(const std::string& path, int camera_count, PmvsOptions& options) {
  std::string text;
  if (!ReadWholeFile(path, text, 16u << 20)) return Error("cannot read the option file " + path);
  PmvsOptions o;
  bool has_images = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    // Blank lines give no key and are skipped; lines whose first word starts with '#' are
    // comments.
    if (!(words >> key) || key[0] == '#') continue;
    bool ok = true;
    if (key == "level") ok = static_cast<bool>(words >> o.level);
    else if (key == "csize") ok = static_cast<bool>(words >> o.csize);
    else if (key == "threshold") ok = static_cast<bool>(words >> o.threshold);
    else if (key == "wsize") ok = static_cast<bool>(words >> o.wsize);
    else if (key == "minImageNum") ok = static_cast<bool>(words >> o.min_images);
    else if (key == "CPU") ok = static_cast<bool>(words >> o.cpus);
    else if (key == "maxAngle") ok = static_cast<bool>(words >> o.max_angle);
    else if (key == "timages") ok = has_images = ReadImageList(words, camera_count, o.images);
    else if (key == "oimages") ok = ReadImageList(words, camera_count, o.others);
    // Unknown keys leave ok true and are ignored; a repeated key overwrites the earlier value, and
    // image lists are cleared before reading.
    if (!ok) return Error("damaged line in the option file " + path + ": " + line);
  }
  // A timages line is required and must name at least one photo, even in its range form.
  if (!has_images || o.images.empty()) return Error("the option file names no photo (timages): " + path);
  std::string problem = CheckOptions(o);
  if (!problem.empty()) return Error("option file " + path + ": " + problem);
  options = std::move(o);
  return true;
}

}  // namespace dense
