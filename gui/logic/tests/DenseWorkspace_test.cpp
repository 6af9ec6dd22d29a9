/*
 * Checks two pure helpers of the dense-reconstruction workspace. DenseTaskChoice picks a task id
 * from the save dialog's filter, the CTRL and SHIFT keys and whether a single model is displayed.
 * DenseWorkspaceName appends ".nvm" to a chosen path unless the last path component already ends
 * in it, in either case.
 */
#include "gui/logic/DenseWorkspace.h"

#include <gtest/gtest.h>

namespace {

TEST(DenseWorkspace, TaskByFilterKeysAndModelDisplay) {
  struct Case {
    int filter;
    bool ctrl, shift, single_model;
    unsigned task;
  };
  const Case cases[] = {
      {1, false, false, true, 33471},   // the current model only
      {1, false, true, true, 34010},    // SHIFT: all models
      {1, false, false, false, 34010},  // every model shown: all models
      {1, true, false, true, 34009},    // CTRL: export only
      {1, true, true, false, 34009},
      {2, false, false, true, 34011},   // CMP-MVS whatever the keys
      {2, true, true, false, 34011},
  };
  for (const Case& c : cases) {
    // The streamed fields label a failing case, with bools printed as 0 or 1. Filter 1 with only
    // SHIFT and one model reads "1011".
    EXPECT_EQ(DenseTaskChoice(c.filter, c.ctrl, c.shift, c.single_model), c.task)
        << c.filter << c.ctrl << c.shift << c.single_model;
  }
}

TEST(DenseWorkspace, NameGetsNvmUnlessItEndsInIt) {
  EXPECT_EQ(DenseWorkspaceName("/d/scene"), "/d/scene.nvm");
  EXPECT_EQ(DenseWorkspaceName("/d/scene.nvm"), "/d/scene.nvm");
  EXPECT_EQ(DenseWorkspaceName("/d/scene.NVM"), "/d/scene.NVM");
  // ".nvm" only counts as the final extension, so ".nvm.bak" gets another ".nvm".
  EXPECT_EQ(DenseWorkspaceName("/d/scene.nvm.bak"), "/d/scene.nvm.bak.nvm");
  EXPECT_EQ(DenseWorkspaceName("/d/scene.jpeg"), "/d/scene.jpeg.nvm");
  EXPECT_EQ(DenseWorkspaceName("/d.nvm/scene"), "/d.nvm/scene.nvm");
}

}  // namespace
