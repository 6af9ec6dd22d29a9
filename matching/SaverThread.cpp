#include "matching/SaverThread.h"

#include "matching/TwoViewMatcher.h"

void SaverThread::SaveMatch(TwoViewMatcher* pair, int task) {
  if (pair == nullptr) return;
  if (task == 0) {
    pair->SaveDefaultPMatch(1);
  } else {
    pair->SaveDefaultIMatch(1);
  }
}

void SaverThread::FinishAll() {}
