/*
 * Moves a pair's matches between the matcher and the two photos' match files. Loads read either
 * the putative matches or the verified record (geometry and inliers) from image 1's file, or from
 * image 2's file in reverse orientation, so row 0 always stays image 1. Saves write both files at
 * once when forced or when writes are synchronous; otherwise they queue the matcher for
 * SaverThread. DiscardMatch and ShrinkMatchingFeatureSet edit the verified state in place.
 */
#include <string>

#include "foundation/GlobalConfig.h"
#include "matching/MatchFile.h"
#include "matching/SaverThread.h"
#include "matching/TwoViewMatcher.h"

void TwoViewMatcher::LoadDefaultPMatch() {
  if (!IsUsable(image1) || !IsUsable(image2)) return;
  const std::string path1 = image1->GetMatchFilePath();
  MatchFile file(path1.c_str(), 0);
  // A file of another feature set goes; the pair then has nothing stored.
  file.VerifyFeatureCount(image1->count);
  if (!file.is_open()) {
    NM = 0;
    putative_matches.release();
    return;
  }
  const std::string path2 = image2->GetMatchFilePath();
  // Fills NM and putative_matches from the record kept for image 2 in image 1's file.
  file.GetPMatch(path2.c_str(), image2->count, NM, putative_matches);
}

void TwoViewMatcher::LoadDefaultPMatch(MatchFile* file) {
  if (!IsUsable(image1) || !IsUsable(image2) || file == nullptr || !file->is_open()) return;
  const std::string path1 = image1->GetMatchFilePath();
  const std::string path2 = image2->GetMatchFilePath();
  // The reversed read (GetPMatchR) is for a file that belongs to image 2, so the loaded rows still
  // follow the image-1/image-2 order.
  if (file->IsMatchFileOfImage(path1.c_str(), image1->title)) {
    file->GetPMatch(path2.c_str(), image2->count, NM, putative_matches);
  } else if (file->IsMatchFileOfImage(path2.c_str(), image2->title)) {
    file->GetPMatchR(path1.c_str(), image1->count, NM, putative_matches);
  } else {
    NM = 0;
    putative_matches.release();
  }
}

// The putative array and the 3D points are dropped: the former is read back on demand and the
// latter rebuilt by Assert3DPointData. The geometry, including NF and NE, is filled through the
// TwoViewGeometry base.
void TwoViewMatcher::LoadDefaultIMatch(MatchFile* file) {
  if (!IsUsable(image1) || !IsUsable(image2) || file == nullptr || !file->is_open()) return;
  putative_matches.release();
  points3d.release();
  const std::string path1 = image1->GetMatchFilePath();
  const std::string path2 = image2->GetMatchFilePath();
  TwoViewGeometry& geometry = *this;
  if (file->IsMatchFileOfImage(path1.c_str(), image1->title)) {
    NM = file->GetIMatch(path2.c_str(), image2->count, geometry, inlier_matches);
  } else if (file->IsMatchFileOfImage(path2.c_str(), image2->title)) {
    NM = file->GetIMatchR(path1.c_str(), image1->count, geometry, inlier_matches);
  } else {
    // Only NF is reset here; NM and the inlier array keep their previous contents.
    NF = 0;
  }
  // A stored record may carry zero focal lengths; the photos' own values are filled in so that
  // normalisation has a scale.
  if (NE > 0) {
    if (F1 == 0) F1 = image1->GetFocalLength();
    if (F2 == 0) F2 = image2->GetFocalLength();
  }
}

void TwoViewMatcher::SaveDefaultPMatch(int force) {
  // A released or shorter array than NM means there is nothing complete to write.
  if (!IsUsable(image1) || !IsUsable(image2) || NM <= 0 || putative_matches.width < NM) return;
  if (force || !GlobalConfig::param_asynchronous_write) {
    const std::string path1 = image1->GetMatchFilePath();
    const std::string path2 = image2->GetMatchFilePath();
    MatchFile::WritePMatch(path1.c_str(), path2.c_str(), image1->count, image2->count, NM,
                           putative_matches);
  } else {
    SaverThread::SaveMatch(this, 0);
  }
}

void TwoViewMatcher::SaveDefaultIMatch(int force) {
  // The saver reads this matcher when it writes, so the matcher must still exist when the queued
  // record is written.
  if (!force && GlobalConfig::param_asynchronous_write) {
    SaverThread::SaveMatch(this, 1);
    return;
  }
  const std::string path1 = image1->GetMatchFilePath();
  const std::string path2 = image2->GetMatchFilePath();
  MatchFile::WriteIMatch(path1.c_str(), path2.c_str(), NM, *this, inlier_matches);
}

void TwoViewMatcher::FinishSavingResults() { SaverThread::FinishAll(); }

void TwoViewMatcher::DiscardMatch() {
  ResetGeometry();
  inlier_matches.release();
  SaveDefaultIMatch(0);
}

// Inliers are laid out as [0, NE) with 3D points, then [NE, NF) without. A dropped reconstructed
// column is replaced by the last reconstructed one, whose slot is refilled from the last inlier.
// Example: NE 3, NF 5, columns a b c d e with b dropped gives NE 2, NF 4 and the order a c e d;
// the new column at k is checked again.
void TwoViewMatcher::ShrinkMatchingFeatureSet() {
  const int rows1 = image1->locations ? image1->locations->height : 0;
  const int rows2 = image2->locations ? image2->locations->height : 0;
  // Nothing is dropped when both photos have every feature's location row loaded.
  if (rows1 >= image1->count && rows2 >= image2->count) return;
  if (inlier_matches.width < NF) return;
  int* r0 = inlier_matches[0];
  int* r1 = inlier_matches[1];
  auto move = [&](int from, int to) {
    r0[to] = r0[from];
    r1[to] = r1[from];
  };
  int k = 0;
  while (k < NF) {
    if (r0[k] < rows1 && r1[k] < rows2) {
      ++k;
      continue;
    }
    if (k < NE) {
      --NE;
      --NF;
      if (k != NE) move(NE, k);
      if (NF != NE) move(NF, NE);
    } else {
      --NF;
      if (k != NF) move(NF, k);
    }
  }
}
