// The matching pool and the asynchronous saver on a synthetic photo set:
// every pair matched and verified on workers, every record in both photos'
// match files, the task types, the user break, and the saver's batches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "matching/MatchFile.h"
#include "matching/MatchThread.h"
#include "matching/SaverThread.h"
#include "matching/TwoViewMatcher.h"
#include "matching/tests/PoolLog.h"
#include "matching/tests/TwoViewFixture.h"

using namespace twoview_test;
using pool_test::PoolLog;

namespace {

// Photos 2s and 2s + 1 show scene s; photos of different scenes share
// nothing. Pair k of `pairs` is (first[k], second[k]) with first < second.
class PhotoSet : public ::testing::Test {
 protected:
  static const int kScenes = 4;
  static const int kPhotos = 2 * kScenes;

  void SetUp() override {
    saved_async_ = GlobalConfig::param_asynchronous_write;
    saved_stat_ = GlobalConfig::param_print_match_stat;
    saved_gpu_ = GlobalConfig::param_use_brinvexmatch;
    saved_gpu2_ = GlobalConfig::param_use_brinvexmatch_extra;
    GlobalConfig::param_print_match_stat = 0;
    // Workers 0 and 1 match on the CPU like the others.
    GlobalConfig::param_use_brinvexmatch = 0;
    GlobalConfig::param_use_brinvexmatch_extra = 0;
    for (int k = 0; k < kPhotos; ++k) {
      photos_.emplace_back(new BasicImage());
      NamePhoto(*photos_[k], dir_.path(), ("p" + std::to_string(k)).c_str(), 640, 480, 500);
      photos_[k]->index = k;
    }
    for (int s = 0; s < kScenes; ++s) {
      SceneOptions o;
      o.points = 120;
      o.extra1 = 10;
      o.wrong = 10;
      o.seed = 11 + s;
      scenes_.push_back(MakeScene(*photos_[2 * s], *photos_[2 * s + 1], o));
    }
    for (int j = 1; j < kPhotos; ++j)
      for (int i = 0; i < j; ++i) pairs_.emplace_back(new TwoViewMatcher(*photos_[i], *photos_[j]));
  }
  void TearDown() override {
    GlobalConfig::param_asynchronous_write = saved_async_;
    GlobalConfig::param_print_match_stat = saved_stat_;
    GlobalConfig::param_use_brinvexmatch = saved_gpu_;
    GlobalConfig::param_use_brinvexmatch_extra = saved_gpu2_;
    GlobalTasks::__TerminateFlag = 0;
  }

  static int SameScene(const TwoViewMatcher& m) { return m.image1->index / 2 == m.image2->index / 2; }

  // The pair's record as photo `from`'s match file holds it.
  static int StoredRecord(BasicImage* from, BasicImage* other, TwoViewGeometry& g, int& nm) {
    MatchFile file(from->GetMatchFilePath().c_str(), 0);
    if (!file.is_open()) return 0;
    Points<int> inliers, putative;
    file.GetIMatch(other->GetMatchFilePath().c_str(), other->count, g, inliers);
    nm = 0;
    file.GetPMatch(other->GetMatchFilePath().c_str(), other->count, nm, putative);
    return file.HaveMatchRecord(other->GetMatchFilePath().c_str()) != 0;
  }

  // Returns the tasks the workers ran.
  int RunPool(int workers, int type) {
    MatchThread pool(workers);
    for (auto& m : pairs_) pool.StartMatch(m.get(), type);
    pool.FinishAll();
    pool.JoinWorkers();
    return pool.TasksRun(type);
  }

  TempDir dir_;
  std::vector<std::unique_ptr<BasicImage>> photos_;
  std::vector<Scene> scenes_;
  std::vector<std::unique_ptr<TwoViewMatcher>> pairs_;
  int saved_async_, saved_stat_, saved_gpu_, saved_gpu2_;
};

class MatchPoolTest : public PhotoSet, public ::testing::WithParamInterface<int> {};

TEST_P(MatchPoolTest, EveryPairIsMatchedVerifiedAndStoredInBothFiles) {
  GlobalConfig::param_asynchronous_write = GetParam();
  PoolLog log;
  EXPECT_EQ(RunPool(3, 0), static_cast<int>(pairs_.size()));
  TwoViewMatcher::FinishSavingResults();
  EXPECT_EQ(log.Count("NOTE: using 3 matching workers\r\n"), 1);

  for (auto& m : pairs_) {
    SCOPED_TRACE(std::to_string(m->image1->index) + "-" + std::to_string(m->image2->index));
    if (SameScene(*m)) {
      const Scene& s = scenes_[m->image1->index / 2];
      ASSERT_GE(m->NF, 100);
      for (int k = 0; k < m->NF; ++k) ASSERT_EQ(s.truth[m->inlier_matches[1][k]], m->inlier_matches[0][k]);
      EXPECT_GT(m->NE, 0);
    } else {
      EXPECT_LE(m->NF, 0) << "photos of different scenes verified";
    }
    // Written arrays are dropped, by the worker or by the saver.
    EXPECT_EQ(m->putative_matches.width, 0);
    EXPECT_EQ(m->points3d.height, 0);
    if (m->NM <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      BasicImage* from = side ? m->image2 : m->image1;
      BasicImage* other = side ? m->image1 : m->image2;
      TwoViewGeometry g;
      int nm = -1;
      ASSERT_TRUE(StoredRecord(from, other, g, nm)) << "side " << side;
      EXPECT_EQ(nm, m->NM);
      // Pairs of up to 24 matches are not verified; their record says so.
      EXPECT_EQ(g.NF, m->NM > 24 ? m->NF : 0);
      EXPECT_EQ(g.NE, m->NM > 24 ? m->NE : 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, MatchPoolTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Asynchronous") : std::string("Synchronous");
                         });

// Each pair draws its own RANSAC samples: verified on a pool of workers, in
// whatever order they take the pairs, every pair reaches exactly what it
// reaches when the pairs are verified one after another on this thread.
TEST_F(PhotoSet, VerificationOnWorkersEqualsVerificationAlone) {
  GlobalConfig::param_asynchronous_write = 0;
  struct Result {
    int nf, ne, nh2;
    float F[3][3], R[3][3], T[3];
    std::vector<int> first, second;
  };
  auto take = [](const TwoViewMatcher& m) {
    Result r{m.NF, m.NE, m.NH2, {}, {}, {}, {}, {}};
    memcpy(r.F, m.F, sizeof(r.F));
    memcpy(r.R, m.R, sizeof(r.R));
    memcpy(r.T, m.T, sizeof(r.T));
    for (int k = 0; k < std::max(m.NF, 0) && k < m.inlier_matches.width; ++k) {
      r.first.push_back(m.inlier_matches[0][k]);
      r.second.push_back(m.inlier_matches[1][k]);
    }
    return r;
  };
  RunPool(4, 0);
  std::vector<Result> pooled;
  for (auto& m : pairs_) pooled.push_back(take(*m));
  int verified = 0;
  for (size_t k = 0; k < pairs_.size(); ++k) {
    TwoViewMatcher& m = *pairs_[k];
    if (m.NM <= 24) continue;
    SCOPED_TRACE(std::to_string(m.image1->index) + "-" + std::to_string(m.image2->index));
    m.NF = m.NE = 0;
    m.ComputeIMatch();
    const Result alone = take(m);
    verified += alone.nf > 0;
    EXPECT_EQ(alone.nf, pooled[k].nf);
    EXPECT_EQ(alone.ne, pooled[k].ne);
    EXPECT_EQ(alone.nh2, pooled[k].nh2);
    EXPECT_EQ(alone.first, pooled[k].first);
    EXPECT_EQ(alone.second, pooled[k].second);
    EXPECT_EQ(memcmp(alone.F, pooled[k].F, sizeof(alone.F)), 0);
    EXPECT_EQ(memcmp(alone.R, pooled[k].R, sizeof(alone.R)), 0);
    EXPECT_EQ(memcmp(alone.T, pooled[k].T, sizeof(alone.T)), 0);
  }
  EXPECT_EQ(verified, int(kScenes));
}

// Five putative-matching tasks queued at once before three workers look:
// the first takes three (min(10, (5 + 1) / 2)), the next one, the last one.
// The worker running the first task is held until the last two are done, so
// they cannot be part of its batch.
TEST_F(PhotoSet, PutativeBatchesSpreadOverTheWorkers) {
  GlobalConfig::param_asynchronous_write = 0;
  GlobalConfig::param_print_match_stat = 1;
  PoolLog log;
  std::mutex mutex;
  std::condition_variable done;
  std::map<int, int> worker_of;  // queue position -> worker
  auto position = [&](int i, int j) {
    for (int k = 0; k < 5; ++k)
      if (pairs_[k]->image1->index == i && pairs_[k]->image2->index == j) return k;
    return -1;
  };
  log.Watch([&](const std::string& text) {
    int i, j, nm, w;
    float seconds;
    if (std::sscanf(text.c_str(), "%d and %d: %d matches, %fsec, #%d", &i, &j, &nm, &seconds, &w) != 5) return;
    std::unique_lock<std::mutex> lock(mutex);
    const int k = position(i, j);
    worker_of[k] = w;
    done.notify_all();
    if (k == 0) {
      done.wait_for(lock, std::chrono::seconds(60), [&] { return worker_of.count(3) && worker_of.count(4); });
    }
  });
  {
    MatchThread pool(3);
    pthread_mutex_lock(&pool.mutex);
    for (int k = 0; k < 5; ++k) {
      pool.task_types.push_back(0);
      pool.task_pairs.push_back(pairs_[k].get());
    }
    pool.queued = 5;
    pthread_cond_broadcast(&pool.work_signal);
    pthread_mutex_unlock(&pool.mutex);
    pool.FinishAll();
  }
  log.Watch(nullptr);
  ASSERT_EQ(worker_of.size(), 5u);
  EXPECT_EQ(worker_of[1], worker_of[0]);
  EXPECT_EQ(worker_of[2], worker_of[0]);
  EXPECT_NE(worker_of[3], worker_of[0]);
  EXPECT_NE(worker_of[4], worker_of[0]);
}

TEST_F(PhotoSet, TaskTypes) {
  GlobalConfig::param_asynchronous_write = 0;
  TwoViewMatcher& m = *pairs_[0];  // photos 0 and 1, one scene
  ASSERT_TRUE(SameScene(m));

  // 3: the preemptive count from the 16-bit copies of the first features.
  std::vector<std::vector<unsigned short>> wide(2);
  for (int p = 0; p < 2; ++p) {
    BasicImage& photo = *photos_[p];
    for (int k = 0; k < photo.count; ++k)
      for (int d = 0; d < 128; ++d) wide[p].push_back((*photo.descriptors)[k][d]);
    photo.preemptive_descriptors = wide[p].data();
  }
  MatchThread::RunTask(&m, 3, 2);
  EXPECT_GT(m.NP, 20);
  EXPECT_EQ(m.NM, 0) << "a preemptive count changes nothing else";
  for (int p = 0; p < 2; ++p) photos_[p]->preemptive_descriptors = nullptr;

  // 0: matched, verified, written and released.
  MatchThread::RunTask(&m, 0, 2);
  ASSERT_GT(m.NF, 100);
  const int nm = m.NM, nf = m.NF;
  EXPECT_EQ(m.putative_matches.width, 0);

  // 1: a verified pair is left alone.
  m.NE = 0;
  MatchThread::RunTask(&m, 1, 2);
  EXPECT_EQ(m.NE, 0);

  // 1: an unverified pair without matches in memory loads them first.
  m.NF = 0;
  m.NM = 0;
  MatchThread::RunTask(&m, 1, 2);
  EXPECT_EQ(m.NM, nm);
  EXPECT_GT(m.NF, 100);

  // 1: a failed pair with more than 100 matches is not tried again.
  m.NF = -1;
  MatchThread::RunTask(&m, 1, 2);
  EXPECT_EQ(m.NF, -1);

  // 2: re-verification from scratch.
  MatchThread::RunTask(&m, 2, 2);
  EXPECT_GT(m.NF, 100);
  EXPECT_NEAR(m.NF, nf, 10);

  // 4: matched again although NM > 0; 0 is not.
  m.NM = 5;
  MatchThread::RunTask(&m, 0, 2);
  EXPECT_EQ(m.NM, 5);
  MatchThread::RunTask(&m, 4, 2);
  EXPECT_EQ(m.NM, nm);

  // Other types do nothing.
  m.NF = 0;
  MatchThread::RunTask(&m, 7, 2);
  EXPECT_EQ(m.NF, 0);
}

TEST_F(PhotoSet, PoolsWithoutWorkOrWithoutWorkers) {
  {
    MatchThread idle(2);
    idle.FinishAll();  // empty queue: returns at once
  }
  PoolLog log;
  {
    MatchThread none(0);
    none.StartMatch(pairs_[0].get(), 0);
    none.FinishAll();  // no worker is left to run it
  }
  EXPECT_EQ(pairs_[0]->NM, 0) << "queued tasks of a pool without workers are dropped";
  EXPECT_EQ(log.Text(), "");
}

TEST_F(PhotoSet, UserBreakStopsTheWorkersAndLeavesEveryMatchFileReadable) {
  GlobalConfig::param_asynchronous_write = 1;
  GlobalConfig::param_print_match_stat = 1;
  PoolLog log;
  std::atomic<int> matched(0);
  log.Watch([&](const std::string& text) {
    if (text.find(" matches, ") != std::string::npos && ++matched == 3) GlobalTasks::__TerminateFlag = 1;
  });
  const int run = RunPool(3, 0);
  log.Watch(nullptr);
  GlobalTasks::__TerminateFlag = 0;
  TwoViewMatcher::FinishSavingResults();

  EXPECT_EQ(log.Count("User Break: matching is not finished\r\n"), 3);
  int untouched = 0;
  for (auto& m : pairs_) untouched += m->NM == 0 && m->NF == 0;
  EXPECT_GT(untouched, 10) << "the break did not stop the pool";
  EXPECT_EQ(run, static_cast<int>(pairs_.size()) - untouched) << "the tasks skipped after the break are not counted";
  for (auto& m : pairs_) {
    if (m->NM <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      TwoViewGeometry g;
      int nm = -1;
      BasicImage* from = side ? m->image2 : m->image1;
      ASSERT_TRUE(StoredRecord(from, side ? m->image1 : m->image2, g, nm));
      EXPECT_EQ(nm, m->NM);
    }
  }
  EXPECT_EQ(log.Count("ERROR"), 0) << log.Text();
}

TEST_F(PhotoSet, SaverWritesBatchesFileByFile) {
  GlobalConfig::param_asynchronous_write = 1;
  PoolLog log;
  // Small stored sets for every pair, enough records for a reported batch.
  std::vector<std::unique_ptr<BasicImage>> many;
  std::vector<std::unique_ptr<TwoViewMatcher>> records;
  for (int k = 0; k < 15; ++k) {
    many.emplace_back(new BasicImage());
    NamePhoto(*many[k], dir_.path(), ("q" + std::to_string(k)).c_str(), 640, 480, 500);
    many[k]->index = 100 + k;
    many[k]->ResizeFeatureData(40, 5);
  }
  for (int j = 1; j < 15 && records.size() < 101; ++j) {
    for (int i = 0; i < j && records.size() < 101; ++i) {
      records.emplace_back(new TwoViewMatcher(*many[i], *many[j]));
      int pairs[12][2];
      for (int k = 0; k < 12; ++k) pairs[k][0] = k, pairs[k][1] = (k + i + j) % 40;
      records.back()->SetMatch(12, pairs, 0, nullptr);
    }
  }
  std::vector<TwoViewMatcher*> batch;
  std::vector<int> tasks;
  for (auto& r : records) batch.push_back(r.get()), tasks.push_back(0);
  long long total = 5;
  EXPECT_EQ(SaverThread::WriteBatch(batch, tasks, total), 101);
  EXPECT_EQ(total, 106);
  EXPECT_EQ(log.Count("101 match records: 5 - 106 \r\n"), 1) << log.Text();
  for (auto& r : records) {
    EXPECT_EQ(r->putative_matches.width, 0) << "12 matches are not verified, so they are dropped";
    for (int side = 0; side < 2; ++side) {
      TwoViewGeometry g;
      int nm = -1;
      ASSERT_TRUE(StoredRecord(side ? r->image2 : r->image1, side ? r->image1 : r->image2, g, nm));
      EXPECT_EQ(nm, 12);
    }
  }

  // A putative and a verified record of one pair side by side: the verified
  // one lands after the putative one in both files, and the putative rows
  // are still there for the second file's putative write.
  TwoViewMatcher& m = *pairs_[0];
  GlobalConfig::param_asynchronous_write = 0;
  m.ComputePMatch(0, 2);
  GlobalConfig::param_asynchronous_write = 1;
  ASSERT_GT(m.NM, 24);
  Points<int> kept = m.putative_matches;
  m.NF = 1;  // verified without writing
  m.ComputeIMatch();
  batch.assign({&m, &m});
  tasks.assign({1, 0});
  log.Reset();
  total = 0;
  SaverThread::WriteBatch(batch, tasks, total);
  EXPECT_EQ(log.Text(), "") << "a batch of 100 or fewer prints nothing";
  for (int side = 0; side < 2; ++side) {
    TwoViewGeometry g;
    int nm = -1;
    ASSERT_TRUE(StoredRecord(side ? m.image2 : m.image1, side ? m.image1 : m.image2, g, nm));
    EXPECT_EQ(nm, m.NM);
    // The putative write came second and reset the geometry in both files.
    EXPECT_EQ(g.NF, 0);
  }
  EXPECT_EQ(m.putative_matches.width, 0);

  // Through the writer thread: everything queued is on disk after FinishAll.
  m.putative_matches = kept;
  m.NF = m.NE = 0;
  m.ComputeIMatch();  // queues the verified record
  const int nf = m.NF;
  ASSERT_GT(nf, 100);
  TwoViewMatcher::FinishSavingResults();
  for (int side = 0; side < 2; ++side) {
    TwoViewGeometry g;
    int nm = -1;
    ASSERT_TRUE(StoredRecord(side ? m.image2 : m.image1, side ? m.image1 : m.image2, g, nm));
    EXPECT_EQ(g.NF, nf);
  }
}

}  // namespace
