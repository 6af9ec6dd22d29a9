// A photo's match file: opened, then every record read both ways.
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "matching/MatchFile.h"

// The input is written as a.mat in the scratch folder, while OpenMatchFile is given the stem
// folder/a and the two zero arguments, so the reader finds the file by the photo's name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  input.Write("a.mat");
  const std::string photo = FuzzInput::Folder() + "/a";
  MatchFile file;
  if (!file.OpenMatchFile(photo.c_str(), 0, 0)) return 0;
  std::vector<std::string> others;
  file.GetMatchedImageList(others);
  for (size_t r = 0; r < others.size(); ++r) {
    const char* other = others[r].c_str();
    // Each read gets the other photo's feature count from the file's own record table, so damaged
    // counts reach the getters unchanged.
    const int feature_count = file.Entry(int(r)).other_feature_count;
    int nm = 0, nf = 0;
    file.HaveMatchRecord(other);
    file.GetMatchCount(other, nm, nf);
    Points<int> matches, inliers;
    TwoViewGeometry g;
    // The plain and R variants run back to back on the same Points objects, with nm as
    // GetMatchCount left it.
    file.GetPMatch(other, feature_count, nm, matches);
    file.GetPMatchR(other, feature_count, nm, matches);
    file.GetIMatch(other, feature_count, g, inliers);
    file.GetIMatchR(other, feature_count, g, inliers);
  }
  file.CloseMatchFile();
  return 0;
}
