/*
 * Unit tests for the model store kept by NViewMatcher. A fixture builds a workspace of six photos
 * and an empty model, and its helpers fill the model as track construction would: cameras with
 * feature-to-track maps, tracks whose observation lists are linked into those maps, and
 * multi-track entries for features that several tracks claim. Each test drives one group of model
 * methods and checks the fields they leave: reset, list and id allocation, frame and track
 * removal, camera and point queries, bounding boxes, reprojection, distortion, calibration and
 * colours. Many tests end with ModelIsConsistent, so any change to how the maps are linked must
 * keep that invariant holding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/NViewMatcher.h"
#include "engine/tests/ModelInvariant.h"
#include "foundation/BasicImage.h"
#include "matching/TwoViewMatcher.h"

using korv_test::ModelIsConsistent;
using Model = NViewMatcher::ModelNV;

namespace {

// A workspace of six camera-only photos of 800 x 600 pixels with 20
// features each, and an empty model sized for them.
class ModelStoreTest : public ::testing::Test {
 protected:
  // The model is reallocated for all six photos with a track capacity of 4, which
  // TrackIdsAreReusedLastInFirstOutAndGrowthKeepsTracks relies on to reach its first growth at the
  // fourth track.
  void SetUp() override {
    for (int k = 0; k < 6; ++k) {
      const int slot = ws.AddNullImage(("p" + std::to_string(k)).c_str(), 1000);
      ws.image_list[slot]->ResizeFeatureData(20, 5);
    }
    model = ws.model_list[0];
    model->ResetModelNV();
    model->ReallocateModelNV(ws.image_count(), 4);
  }

  void AddCameras(const std::vector<int>& images) {
    // A second argument of 0 gives the camera a zeroed feature-to-track map. With 1, as
    // AddFrameSizesZeroesOrAdoptsTheFeatureMap and CameraQueries show, the map stays null and
    // HaveFrame reports false.
    for (int image : images) model->AddFrameToModelNV(image, 0);
  }

  // A track over (image, feature) pairs, linked into the maps as track
  // construction leaves it.
  int AddTrack(const std::vector<std::pair<int, int>>& obs) {
    // The track state is set to its observation count, and first_image and second_image come from
    // the first two pairs, so obs must hold at least two entries.
    const int t = model->AllocateTrackId();
    NViewMatcher::NVTrack& track = model->track_list[t];
    track = NViewMatcher::NVTrack();
    track.state = static_cast<int>(obs.size());
    track.first_image = obs[0].first;
    track.second_image = obs[1].first;
    NViewMatcher::ObservationList& list = model->observation_lists[t];
    // count is reset after AllocateList because a reused id may still hold earlier entries, and
    // the list is capped at the number of images.
    list.AllocateList(static_cast<int>(obs.size()), ws.image_count());
    list.count = 0;
    for (const auto& o : obs) {
      list.observations[list.count++] = {o.first, o.second, 0.f, 0.f};
      int& v = model->feature_track_map[o.first][o.second];
      // The first track to claim a feature keeps it. A feature that several tracks share is left
      // to AddMultiEntry, which overwrites the map entry with a negative slot.
      if (v == 0) v = t;
    }
    model->projection_count += static_cast<int>(obs.size());
    return t;
  }

  // Makes (image, feature) claimed by the listed tracks, which must observe it.
  int AddMultiEntry(int image, int feature, const std::vector<int>& tracks) {
    NViewMatcher::MultiTrack entry;
    for (int t : tracks) entry.tracks[entry.count++] = t;
    model->multi_track_list.push_back(entry);
    const int slot = static_cast<int>(model->multi_track_list.size()) - 1;
    // The negated slot in the map marks the feature as claimed by a multi entry. After
    // ResetModelNV the list already holds two entries, so slots made here start at 2 and their
    // negation can never be 0, the value of an unclaimed feature.
    model->feature_track_map[image][feature] = -slot;
    return slot;
  }

  NViewMatcher ws;
  Model* model = nullptr;
};

// Entry 0 of track_list is kept through a reset, so track_count restarts at 1 and real track ids
// start at 1. The point box falls back to the unit box [-1, 1], which gives a scene extent of 2.
TEST_F(ModelStoreTest, ResetLeavesOneTrackEntryTwoMultiEntriesAndTheUnitBox) {
  AddCameras({0, 1, 2});
  AddTrack({{0, 1}, {1, 1}, {2, 1}});
  model->source_file_name = "a.nvm";
  model->patches.resize(3);
  model->model_transform.state = 2;
  model->ResetModelNV();
  EXPECT_EQ(model->track_count, 1);
  EXPECT_EQ(model->projection_count, 0);
  EXPECT_EQ(model->track_list.size(), 1u);
  EXPECT_EQ(model->multi_track_list.size(), 2u);
  EXPECT_TRUE(model->camera_list.empty());
  EXPECT_TRUE(model->feature_track_map.empty());
  EXPECT_TRUE(model->patches.empty());
  EXPECT_EQ(model->model_transform.state, 0);
  EXPECT_TRUE(model->source_file_name.empty());
  EXPECT_EQ(model->point_box[0], -1);
  EXPECT_EQ(model->point_box[5], 1);
  EXPECT_EQ(model->scene_extent, 2);
  EXPECT_EQ(model->camera_scale, 1);
  EXPECT_TRUE(ModelIsConsistent(*model));
}

// Capacity starts at 4 and doubles until the need is met, then is cut to the limit. Tracing the
// cases: 4 to 8 covers 5; a limit of 6 cuts 8 to 6; a limit of 2 wins even below the need; 8
// already covers 8; 9 doubles 8 to 16; and 40 goes 4, 8, 16, 32, 64.
TEST(ObservationList, AllocateListDoublesFromFourUpToTheLimit) {
  struct Case {
    int start, needed, limit, capacity;
  } cases[] = {{0, 5, 100, 8}, {0, 5, 6, 6}, {0, 3, 2, 2}, {8, 8, 100, 8}, {8, 9, 100, 16}, {4, 40, 100, 64}};
  for (const Case& c : cases) {
    NViewMatcher::ObservationList list;
    if (c.start) list.AllocateList(c.start, c.start);
    // Up to three observations with feature k + 10 are written first, so the check after regrowth
    // can show that growth keeps the entries already stored.
    for (int k = 0; k < std::min(c.start, 3); ++k) list.observations[list.count++] = {k, k + 10, 1.f, 2.f};
    list.AllocateList(c.needed, c.limit);
    EXPECT_EQ(list.capacity, c.capacity) << c.start << " " << c.needed << " " << c.limit;
    for (int k = 0; k < list.count; ++k) EXPECT_EQ(list.observations[k].feature, k + 10);
  }
}

// The ids run 1, 2, 3 because entry 0 is reserved.
TEST_F(ModelStoreTest, TrackIdsAreReusedLastInFirstOutAndGrowthKeepsTracks) {
  AddCameras({0, 1, 2});
  std::vector<int> ids;
  for (int f = 0; f < 3; ++f) ids.push_back(AddTrack({{0, f}, {1, f}}));
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(model->track_capacity, 4);
  // Full at 4: grows by max(min(4, 5000), 4 / 10) to 8.
  const int t4 = AddTrack({{0, 3}, {1, 3}});
  EXPECT_EQ(t4, 4);
  EXPECT_EQ(model->track_capacity, 8);
  EXPECT_EQ(model->track_list[2].first_image, 0);
  EXPECT_EQ(model->observation_lists[2].observations[1].image, 1);
  EXPECT_TRUE(ModelIsConsistent(*model));

  // Freed ids go on a stack. Removing 2 and then 3 makes the next allocations return 3, then 2,
  // and only then the new id 5.
  model->RemoveTrack(2);
  model->RemoveTrack(3);
  EXPECT_TRUE(ModelIsConsistent(*model));
  EXPECT_EQ(AddTrack({{0, 10}, {2, 10}}), 3);
  EXPECT_EQ(AddTrack({{0, 11}, {2, 11}}), 2);
  EXPECT_EQ(AddTrack({{0, 12}, {2, 12}}), 5);
  EXPECT_TRUE(ModelIsConsistent(*model));
}

// Even from a capacity of 0, the first AllocateTrackId must grow the arrays so that id 1 is a
// valid index and track_list matches track_capacity.
TEST_F(ModelStoreTest, ReallocationFromZeroCapacityNeverIndexesPastTheEnd) {
  model->ResetModelNV();
  model->ReallocateModelNV(ws.image_count(), 0);
  model->AddFrameToModelNV(0, 1);
  const int t = model->AllocateTrackId();
  EXPECT_EQ(t, 1);
  EXPECT_GT(model->track_capacity, t);
  EXPECT_EQ(model->track_list.size(), size_t(model->track_capacity));
}

// Re-adding a camera with the same feature count keeps its map buffer but zeroes it, as kept[3]
// going from 7 back to 0 shows.
TEST_F(ModelStoreTest, AddFrameSizesZeroesOrAdoptsTheFeatureMap) {
  AddCameras({0});
  ASSERT_NE(model->feature_track_map[0], nullptr);
  EXPECT_EQ(model->feature_counts[0], 20);
  model->feature_track_map[0][3] = 7;
  int* kept = model->feature_track_map[0];
  model->AddFrameToModelNV(0, 0);
  EXPECT_EQ(model->feature_track_map[0], kept) << "same feature count keeps the map";
  EXPECT_EQ(kept[3], 0);

  model->model_info.candidate_masks.assign(ws.image_count(), nullptr);
  // The candidate mask is allocated here and handed to the model. AddFrameToModelNV adopts it as
  // photo 2's map, clears its candidate entry and zeroes its contents.
  int* mask = new int[20];
  for (int f = 0; f < 20; ++f) mask[f] = 3;
  model->model_info.candidate_masks[2] = mask;
  model->AddFrameToModelNV(2, 0);
  EXPECT_EQ(model->feature_track_map[2], mask);
  EXPECT_EQ(model->model_info.candidate_masks[2], nullptr);
  EXPECT_EQ(mask[19], 0);

  // AddFrameToModelNV appends without checking for duplicates: camera 0 appears twice in
  // camera_list after being added again.
  model->AddFrameToModelNV(3, 1);
  EXPECT_EQ(model->feature_track_map[3], nullptr);
  EXPECT_EQ(model->feature_counts[3], 20);
  EXPECT_EQ(model->camera_list, (std::vector<int>{0, 0, 2, 3}));
  EXPECT_TRUE(ModelIsConsistent(*model));
}

// The tables were sized for one image. Adding image 4 grows them to five entries, and the new ones
// hold the default camera with focal 1500 and an identity rotation entry.
TEST_F(ModelStoreTest, AddFrameBeyondTheTablesGrowsThemWithDefaultCameras) {
  model->ResetModelNV();
  model->ReallocateModelNV(1, 2);
  model->AddFrameToModelNV(4, 0);
  ASSERT_EQ(model->camera_matrices.size(), 5u);
  EXPECT_EQ(model->camera_matrices[4].projection[0][0], 1500);
  EXPECT_EQ(model->camera_matrices[4].prior_focal, 1500);
  EXPECT_EQ(model->camera_matrices[4].rotation[2][2], 1);
  EXPECT_EQ(model->feature_counts[4], 20);
}

// RemoveTrack zeroes the track's state and observation count, clears the map entries pointing at
// it, writes 0 into its place in multi entries without compacting them, and pushes the id on
// free_track_ids.
TEST_F(ModelStoreTest, RemoveTrackUnlinksMapsAndMultiTrackSlots) {
  AddCameras({0, 1, 2});
  const int a = AddTrack({{0, 1}, {1, 1}, {2, 3}});
  const int b = AddTrack({{0, 2}, {1, 2}, {2, 3}});
  const int slot = AddMultiEntry(2, 3, {a, b});
  ASSERT_TRUE(ModelIsConsistent(*model));

  model->RemoveTrack(a);
  EXPECT_EQ(model->track_list[a].state, 0);
  EXPECT_EQ(model->observation_lists[a].count, 0);
  EXPECT_EQ(model->feature_track_map[0][1], 0);
  EXPECT_EQ(model->multi_track_list[slot].tracks[0], 0);
  EXPECT_EQ(model->multi_track_list[slot].tracks[1], b);
  EXPECT_EQ(model->multi_track_list[slot].count, 2) << "count never drops";
  EXPECT_EQ(model->free_track_ids, std::vector<int>{a});
  EXPECT_TRUE(ModelIsConsistent(*model));

  model->RemoveTrack(a);
  EXPECT_EQ(model->free_track_ids, std::vector<int>{a}) << "a free track is left alone";
}

// Track states here start as observation counts. AddBadPointToTrack turns the two-view track's
// state 2 into 1 and leaves the three-view track at 3.
TEST_F(ModelStoreTest, AddBadPointMarksOnlyYoungTracks) {
  AddCameras({0, 1, 2});
  const int young = AddTrack({{0, 1}, {1, 1}});
  const int old = AddTrack({{0, 2}, {1, 2}, {2, 2}});
  const int other = AddTrack({{0, 4}, {2, 4}});
  model->AddBadPointToTrack(old);
  model->AddBadPointToTrack(young);
  EXPECT_EQ(model->track_list[old].state, 3);
  EXPECT_EQ(model->track_list[young].state, 1);
  // A multi entry marks its young members.
  model->observation_lists[other].observations[1] = {2, 9, 0, 0};
  model->observation_lists[old].observations[2] = {2, 9, 0, 0};
  // Feature (2, 9) now belongs to both tracks, so their old map entries on features 2 and 4 of
  // photo 2 are cleared to keep the maps consistent with the lists.
  model->feature_track_map[2][2] = 0;
  model->feature_track_map[2][4] = 0;
  const int slot = AddMultiEntry(2, 9, {old, other});
  // A negative argument addresses a multi entry, whose member tracks are each handled as a single
  // track would be.
  model->AddBadPointToTrack(-slot);
  EXPECT_EQ(model->track_list[other].state, 1);
  EXPECT_EQ(model->track_list[old].state, 3);
  EXPECT_TRUE(ModelIsConsistent(*model));
}

TEST_F(ModelStoreTest, RemovingACameraShrinksOldTracksAndDropsYoungOnes) {
  AddCameras({0, 1, 2, 3});
  const int three = AddTrack({{2, 1}, {0, 1}, {1, 1}});
  const int young = AddTrack({{0, 2}, {2, 2}});
  const int keeps = AddTrack({{0, 3}, {1, 3}});
  const int m1 = AddTrack({{1, 5}, {2, 5}});
  const int m2 = AddTrack({{3, 5}, {2, 5}});
  const int slot = AddMultiEntry(2, 5, {m1, m2});
  // A -1 entry on feature 7 of photo 2 gives the removal an entry that is neither a track id nor
  // one of the multi slots made here.
  model->feature_track_map[2][7] = -1;
  ASSERT_TRUE(ModelIsConsistent(*model));

  // Removing photo 2's data has four effects on these tracks. The three-view track drops to two
  // observations. The two-view tracks that ran through photo 2 (young, m1, m2) are freed. Their
  // shared multi slot is emptied and pushed on free_multi_slots. Their map entries in the other
  // photos, such as (1, 5), are cleared.
  model->RemoveFrameTrackData(2);
  EXPECT_EQ(model->track_list[three].state, 2);
  EXPECT_EQ(model->track_list[three].first_image, 1) << "the last observation moved into the gap";
  EXPECT_EQ(model->track_list[three].second_image, 0);
  EXPECT_EQ(model->track_list[young].state, 0);
  EXPECT_EQ(model->track_list[keeps].state, 2);
  EXPECT_EQ(model->track_list[m1].state, 0);
  EXPECT_EQ(model->track_list[m2].state, 0);
  EXPECT_EQ(model->multi_track_list[slot].count, 0);
  EXPECT_EQ(model->free_multi_slots, std::vector<int>{slot});
  EXPECT_EQ(model->feature_track_map[2], nullptr);
  EXPECT_EQ(model->feature_counts[2], 0);
  EXPECT_EQ(model->feature_track_map[1][5], 0);
  EXPECT_TRUE(ModelIsConsistent(*model));
}

// With only two cameras, removing one resets the whole model, so track_count returns to the
// reserved entry alone.
TEST_F(ModelStoreTest, RemoveFrameResultResetsTwoCameraModelsAndTrimsTheSelection) {
  AddCameras({0, 1});
  AddTrack({{0, 1}, {1, 1}});
  model->RemoveFrameResultEX(1);
  EXPECT_TRUE(model->camera_list.empty());
  EXPECT_EQ(model->track_count, 1);
  EXPECT_TRUE(ModelIsConsistent(*model));

  model->ReallocateModelNV(ws.image_count(), 4);
  AddCameras({0, 1, 2});
  AddTrack({{0, 1}, {1, 1}, {2, 1}});
  const int selection[] = {0, 2, -1};
  model->SetImageSelection(selection);
  // Removing camera 2 takes it out of camera_list, the selection and the selection mask, and cuts
  // the three-view track to state 2.
  model->RemoveFrameResultEX(2);
  EXPECT_EQ(model->camera_list, (std::vector<int>{0, 1}));
  EXPECT_EQ(model->selected_images, std::vector<int>{0});
  EXPECT_EQ(model->selection_mask[2], 0);
  EXPECT_EQ(model->track_list[1].state, 2);
  EXPECT_TRUE(ModelIsConsistent(*model));

  model->RemoveFrameResultEX(5);
  EXPECT_EQ(model->camera_list.size(), 2u) << "not a camera: nothing";
}

// Cameras are taken in the order 3, 0, 1, 2, 4. The three tracks give 5 + 3 + 3 = 11 projections.
TEST_F(ModelStoreTest, RemoveTrackAfterImageDropsThatCameraAndLaterOnes) {
  AddCameras({3, 0, 1, 2, 4});
  AddTrack({{3, 1}, {0, 1}, {1, 1}, {2, 1}, {4, 1}});
  AddTrack({{1, 2}, {2, 2}, {4, 2}});
  AddTrack({{3, 3}, {0, 3}, {2, 3}});
  model->RemoveTrackAfterImage(3);
  EXPECT_EQ(model->camera_count(), 5) << "the first camera: nothing";
  EXPECT_EQ(model->projection_count, 11);
  // Removing from camera 1 on drops cameras 1, 2 and 4. Track 1 keeps (3, 0). Track 2 saw only 1,
  // 2 and 4, so it goes. Track 3 keeps (3, 0). That leaves 2 + 0 + 2 = 4 projections.
  model->RemoveTrackAfterImage(1);
  EXPECT_EQ(model->camera_list, (std::vector<int>{3, 0}));
  EXPECT_EQ(model->track_list[1].state, 2);
  EXPECT_EQ(model->track_list[2].state, 0) << "seen only by the cameras taken out";
  EXPECT_EQ(model->track_list[3].state, 2);
  // What the model information reports: the observations left, not those
  // the model had before.
  EXPECT_EQ(model->projection_count, 4);
  EXPECT_TRUE(ModelIsConsistent(*model));
}

// Removing photo 2 takes one observation from each track, 4 + 2 + 2 = 8. Removing photo 1 then
// gives 3 + 0 + 2 = 5, because track 2 is left with camera 4 alone.
TEST_F(ModelStoreTest, RemovingAPhotoLeavesTheProjectionsOfTheCamerasLeft) {
  AddCameras({3, 0, 1, 2, 4});
  AddTrack({{3, 1}, {0, 1}, {1, 1}, {2, 1}, {4, 1}});
  AddTrack({{1, 2}, {2, 2}, {4, 2}});
  AddTrack({{3, 3}, {0, 3}, {2, 3}});
  ws.RemoveImage(2, 0, 0);  // out of this model only
  EXPECT_EQ(model->camera_list, (std::vector<int>{3, 0, 1, 4}));
  EXPECT_EQ(model->projection_count, 8);
  ws.RemoveImage(1, 1, -1);  // out of the workspace
  EXPECT_EQ(model->camera_list, (std::vector<int>{3, 0, 4}));
  EXPECT_EQ(model->projection_count, 5) << "the track left with one camera goes";
  EXPECT_TRUE(ModelIsConsistent(*model));
}

TEST_F(ModelStoreTest, CameraQueries) {
  AddCameras({4, 2});
  model->AddFrameToModelNV(5, 1);
  EXPECT_TRUE(model->HaveFrame(4));
  EXPECT_FALSE(model->HaveFrame(3));
  EXPECT_FALSE(model->HaveFrame(5)) << "features but no map";
  EXPECT_FALSE(model->HaveFrame(-1));
  // The camera order is 4, 2, 5. Stepping back from the first camera wraps to the last.
  EXPECT_EQ(model->FindNextFrame(4, -1), 5) << "cyclic";
  EXPECT_EQ(model->FindNextFrame(4, 1), 2);
  EXPECT_EQ(model->FindNextFrame(3, 1), 4) << "not a camera: the first";

  std::vector<int> reverse;
  const std::vector<int> order = {4, 2};
  model->GetReverseIndex(order, reverse);
  // The reverse index covers every photo: the position in order for each listed image, -1 for the
  // rest.
  EXPECT_EQ(reverse, (std::vector<int>{-1, -1, 1, -1, 0, -1}));

  // The selection stops at the first index outside the workspace, so the 1 after 99 is never
  // taken. -1 ends the list.
  const int skip_unknown[] = {3, 99, 1, -1};
  model->SetImageSelection(skip_unknown);
  EXPECT_EQ(model->selected_images, std::vector<int>{3});
  const int in_order[] = {3, 1, -1};
  model->SetImageSelection(in_order);
  EXPECT_EQ(model->selected_images, (std::vector<int>{3, 1}));
  EXPECT_EQ(model->selection_mask[1], 1);
  model->SetImageSelection(nullptr);
  EXPECT_TRUE(model->selection_mask.empty());
}

TEST_F(ModelStoreTest, PointQueries) {
  AddCameras({0, 1, 2});
  const int a = AddTrack({{0, 1}, {1, 1}, {2, 1}});
  AddTrack({{0, 2}, {2, 2}});
  model->feature_track_map[1][9] = -1;
  // Counts tracks with at least the given number of observations: tracks a and the two-view one
  // for 2, only a for 3.
  EXPECT_EQ(model->GetValidPointCount(2), 2);
  EXPECT_EQ(model->GetValidPointCount(3), 1);
  EXPECT_EQ(model->GetFramePointCount(2), 2);
  // The point count for camera 1 includes the feature blocked with -1 next to track a.
  EXPECT_EQ(model->GetPointsSeenByCamera(1), 2) << "blocked features count";
  EXPECT_EQ(model->IsPointVisible(1, a), 1);
  EXPECT_EQ(model->IsPointVisible(-1, a), 0);
  std::vector<int> rank;
  model->GetReverseIndex(rank);
  EXPECT_EQ(model->IsPointVisibleInRange(rank, 0, a), 0);
  EXPECT_EQ(model->IsPointVisibleInRange(rank, 1, a), 1);

  // Unit vectors from the point towards cameras at (2, 0, 0) and (0, 2, 0).
  model->camera_matrices[0].center[0] = 2;
  model->camera_matrices[1].center[1] = 2;
  model->camera_matrices[2].center[0] = 2;
  double dir[3];
  // All three cameras see a, which sits at the origin. Their unit directions (1, 0, 0), (0, 1, 0)
  // and (1, 0, 0) sum to (2, 1, 0), and dividing by sqrt(5) gives the expected components.
  EXPECT_EQ(model->GetCameraSeeingPoint(a, dir), 3);
  const double n = std::sqrt(4.0 + 1.0);
  EXPECT_NEAR(dir[0], 2 / n, 1e-12);
  EXPECT_NEAR(dir[1], 1 / n, 1e-12);
  // Track 5 was never allocated, so no camera is found and the direction is zeroed.
  EXPECT_EQ(model->GetCameraSeeingPoint(5, dir), 0);
  EXPECT_EQ(dir[0], 0);
}

TEST_F(ModelStoreTest, TheLastTrackOfAFullArrayIsVisible) {
  AddCameras({0, 1});
  int t = 0;
  while (model->track_count < model->track_capacity) t = AddTrack({{0, t + 1}, {1, t + 1}});
  // The loop stops when track_count reaches track_capacity. Because id 0 is reserved, the last id
  // is capacity - 1, the final valid index.
  ASSERT_EQ(t, model->track_capacity - 1);
  EXPECT_EQ(model->IsPointVisible(1, t), 1);
  std::vector<int> rank;
  model->GetReverseIndex(rank);
  EXPECT_EQ(model->IsPointVisibleInRange(rank, 1, t), 1);
}

// With both centres at the origin, no model is kept and no track is added.
TEST_F(ModelStoreTest, KeepNoPointModel) {
  AddCameras({0, 1});
  EXPECT_EQ(model->KeepNoPointModel(), 0) << "two cameras at the origin";
  EXPECT_EQ(model->track_count, 1);

  model->ResetModelNV();
  model->AddFrameToModelNV(0, 1);
  model->AddFrameToModelNV(1, 1);
  model->camera_matrices[0].center[0] = 2;
  model->camera_matrices[1].center[2] = -3;
  model->camera_matrices[1].focal = 20000;  // implausible: not in the box
  // It returns 1 and still frees the track it used, leaving track_count at 2 with id 1 on the free
  // list. The scene box comes only from camera 0's centre (2, 0, 0).
  EXPECT_EQ(model->KeepNoPointModel(), 1);
  EXPECT_EQ(model->track_count, 2);
  EXPECT_EQ(model->free_track_ids, std::vector<int>{1});
  EXPECT_EQ(model->track_list[1].state, 0);
  EXPECT_EQ(model->scene_box[0], 2);
  EXPECT_EQ(model->scene_box[5], 0);
  EXPECT_NE(model->feature_track_map[0], nullptr);
  EXPECT_TRUE(ModelIsConsistent(*model));
}

// Each of the 200 three-view tracks sits at (k, 2k, -k), for k from 0 to 199.
TEST_F(ModelStoreTest, BoundingBoxPlainAndRobust) {
  AddCameras({0, 1, 2});
  std::vector<int> tracks;
  for (int k = 0; k < 200; ++k) {
    const int t = AddTrack({{0, k % 20}, {1, k % 20}, {2, k % 20}});
    model->track_list[t].position[0] = k;
    model->track_list[t].position[1] = 2 * k;
    model->track_list[t].position[2] = -k;
  }
  // Two-view tracks do not count while three-view ones exist.
  const int far = AddTrack({{0, 0}, {1, 0}});
  model->track_list[far].position[0] = 1e6;
  model->camera_matrices[2].center[0] = 500;

  // The plain box has x from 0 to 199 with mean 99.5. The widest axis is y, from 0 to 398, which
  // sets scene_extent and camera_scale. Camera 2's centre at x = 500 stretches only scene_box.
  model->UpdateBoundingBox(false);
  EXPECT_DOUBLE_EQ(model->point_centre[0], 99.5);
  EXPECT_EQ(model->point_box[0], 0);
  EXPECT_EQ(model->point_box[1], 199);
  EXPECT_EQ(model->scene_extent, 398);
  EXPECT_EQ(model->camera_scale, 398);
  EXPECT_EQ(model->scene_box[1], 500) << "camera centres widen the scene box";

  // The robust box gives centre 100 and x bounds 2 and 198. Their spread of 196 widens each side
  // by 1.96.
  model->UpdateBoundingBox(true);
  EXPECT_EQ(model->point_centre[0], 100);
  // Widened by 1% of the spread, in double precision.
  EXPECT_DOUBLE_EQ(model->point_box[0], 2 - 1.96);
  EXPECT_DOUBLE_EQ(model->point_box[1], 198 + 1.96);
}

// With every track freed no point counts, so both modes fall back to the unit box and an extent of
// 2.
TEST_F(ModelStoreTest, BoundingBoxFallsBackToTheUnitBoxWithoutSeenPoints) {
  AddCameras({0, 1});
  for (int k = 0; k < 3; ++k) AddTrack({{0, k}, {1, k}});
  for (int t = 1; t <= 3; ++t) model->RemoveTrack(t);
  model->UpdateBoundingBox(false);
  EXPECT_EQ(model->point_box[1], 1);
  EXPECT_EQ(model->point_centre[0], 0);
  model->UpdateBoundingBox(true);
  EXPECT_EQ(model->scene_extent, 2);
}

// Camera at the origin looking down +z with focal f: projection of (X, Y, Z)
// is (f X / Z, f Y / Z).
PMatrix FrontCamera(double f, double k1) {
  // The rest of the camera, including the identity rotation, comes from DefaultCamera.
  PMatrix camera = Model::DefaultCamera();
  camera.projection[0][0] = camera.projection[1][1] = f;
  camera.focal = f;
  camera.radial_k1 = k1;
  return camera;
}

// The error is the squared pixel distance. (103, 204) against (100, 200) gives 9 + 16 = 25, and
// the distorted measurement (105, 210) gives 25 + 100 = 125. Under convention 1 the projection
// becomes (101, 202), so (100, 200) gives 1 + 4 = 5.
TEST_F(ModelStoreTest, ReprojectionErrorInBothDistortionConventions) {
  const double X[3] = {1, 2, 10};  // projects to (100, 200) with f = 1000
  struct Case {
    int convention;
    double k1;
    float x, y;
    double error;
  } cases[] = {
      {0, 0, 100, 200, 0},
      {0, 0, 103, 204, 25},
      // Measurement distorted: s = 1 + 1e-6 * (100^2 + 200^2) = 1.05, so the
      // measured point lands at (105, 210).
      {0, 1e-6, 100, 200, 125},
      // Projection distorted: r2 = 50000 / 1e6, s = 1 + 0.2 * 0.05 = 1.01.
      {1, 0.2, 101, 202, 0},
      {1, 0.2, 100, 200, 5},
  };
  for (const Case& c : cases) {
    ws.param_projection_distortion = c.convention;
    EXPECT_NEAR(model->GetProjectionError(FrontCamera(1000, c.k1), X, c.x, c.y), c.error, 1e-3)
        << c.convention << " " << c.k1;
  }
  ws.param_projection_distortion = 0;

  AddCameras({0, 1});
  const int t = AddTrack({{0, 1}, {1, 1}});
  model->camera_matrices[0] = FrontCamera(1000, 0);
  model->camera_matrices[1] = FrontCamera(1000, 0);
  std::copy(X, X + 3, model->track_list[t].position);
  model->observation_lists[t].observations[0].x = 100;
  model->observation_lists[t].observations[0].y = 200;
  model->observation_lists[t].observations[1].x = 104;
  model->observation_lists[t].observations[1].y = 197;
  // The two observations give 0 and 4² + 3² = 25, averaged to 12.5.
  EXPECT_NEAR(model->GetTrackGeometricError(t), 12.5, 1e-9);
  EXPECT_EQ(model->GetTrackGeometricError(3), 0) << "free track";
}

// The margin uses half the 800-pixel width, h = 400, so h³ = 6.4e7.
TEST_F(ModelStoreTest, MarginDistortion) {
  AddCameras({0});
  model->camera_matrices[0] = FrontCamera(1000, 1e-9);
  model->camera_matrices[0].radial_k2 = 0;
  // h = 400: (1e-9) * 400^3 = 0.064.
  EXPECT_EQ(model->GetMarginDistortion(0), 0);
  model->camera_matrices[0].radial_k1 = 2e-7;  // 12.8 pixels
  // 2e-7 * 6.4e7 = 12.8. The result is rounded down, to 12 here and to -13 for -12.8.
  EXPECT_EQ(model->GetMarginDistortion(0), 12);
  model->camera_matrices[0].radial_k1 = -2e-7;
  EXPECT_EQ(model->GetMarginDistortion(0), -13);
}

TEST_F(ModelStoreTest, MeasuredPointsFollowTheSharedCalibration) {
  AddCameras({0, 1});
  const int t = AddTrack({{0, 4}, {1, 4}});
  BasicImage* p = ws.image_list[0];
  (*p->locations)[4][0] = 500;
  (*p->locations)[4][1] = 100;
  float calibration[4] = {1000, 390, 500, 310};  // fx, cx, fy, cy
  // Without calibration the 800 x 600 photo's centre (400, 300) is subtracted: (500 - 400, 100 -
  // 300) = (100, -200).
  model->UpdateObservation();
  EXPECT_FLOAT_EQ(model->observation_lists[t].observations[0].x, 100);
  EXPECT_FLOAT_EQ(model->observation_lists[t].observations[0].y, -200);
  p->shared_calibration = calibration;
  // With calibration x = 500 - 390 = 110. y = (100 - 310) * fx / fy = -210 * 2 = -420.
  model->UpdateObservation();
  EXPECT_FLOAT_EQ(model->observation_lists[t].observations[0].x, 110);
  EXPECT_FLOAT_EQ(model->observation_lists[t].observations[0].y, -420);
  p->shared_calibration = nullptr;
}

// Inlier k of photo 1 pairs with feature 19 - k of photo 3, and the centres sit at x = -1 and 1.
TEST_F(ModelStoreTest, SharedPointsOfTwoCamerasAndTheirWidePairs) {
  AddCameras({1, 3});
  TwoViewMatcher* m = new TwoViewMatcher(*ws.image_list[1], *ws.image_list[3]);
  ws.pair_matrix.at(1, 3) = m;
  m->NF = 20;
  m->inlier_matches.init(20, 2);
  for (int k = 0; k < 20; ++k) {
    m->inlier_matches[0][k] = k;       // features of photo 1
    m->inlier_matches[1][k] = 19 - k;  // features of photo 3
  }
  model->camera_matrices[1].center[0] = -1;
  model->camera_matrices[3].center[0] = 1;
  for (int k = 0; k < 4; ++k) {
    const int t = AddTrack({{1, k}, {3, 19 - k}});
    model->track_list[t].position[2] = (k < 2) ? 1 : 1000;  // near points: wide angle
  }
  AddTrack({{1, 5}, {3, 0}});  // not along the inliers
  int wide = -1;
  // The four tracks along the inliers count, but not (5, 0). Only the two at depth 1 see the
  // cameras at a wide angle, which gives wide = 2.
  EXPECT_EQ(model->GetPointShareCount(1, 3, 100, &wide), 4);
  EXPECT_EQ(wide, 2);
  EXPECT_EQ(model->GetPointShareCount(3, 1, 100, nullptr), 4) << "either order";
  // The third argument caps the count, and fewer inliers than param_pair_inlier_num_min give 0.
  EXPECT_EQ(model->GetPointShareCount(1, 3, 3, nullptr), 3);
  m->NF = ws.param_pair_inlier_num_min - 1;
  EXPECT_EQ(model->GetPointShareCount(1, 3, 100, nullptr), 0);
  EXPECT_EQ(model->GetPointShareCount(1, 2, 100, nullptr), 0) << "no matcher";
}

TEST_F(ModelStoreTest, ColoursComeFromFeaturesOnceEachPhoto) {
  AddCameras({0, 1});
  const int t = AddTrack({{0, 2}, {1, 2}});
  for (int k = 0; k < 2; ++k) {
    BasicImage* p = ws.image_list[k];
    p->color_state = 2;  // sampled: no pixel loading
    unsigned char rgb[4] = {static_cast<unsigned char>(10 + k), 20, 30, 0};
    // The four colour bytes are copied into feature 2's location row, where the sampled colour
    // state has UpdateTrackColor read them.
    std::memcpy(&(*p->locations)[2][2], rgb, 4);
  }
  testing::internal::CaptureStdout();
  model->UpdateTrackColor(1);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("1 points to update... "), std::string::npos) << log;
  EXPECT_NE(log.find("done\r\n"), std::string::npos);
  EXPECT_EQ(model->track_list[t].color[1], 20);
  EXPECT_EQ(model->track_list[t].color[2], 30);

  const unsigned char grey[3] = {7, 7, 7};
  // Index 0 colours every track entry, including free ones. Index 1 colours the photos, including
  // photo 3, which is not a camera.
  ws.SetColorModelNV(0, grey);
  EXPECT_EQ(model->track_list[0].color[0], 7) << "every entry, free ones too";
  ws.SetColorModelNV(1, grey);
  EXPECT_EQ(ws.image_list[3]->color[2], 7);
}

}  // namespace
