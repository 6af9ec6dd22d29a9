/*
 * Checks the file-dialog logic used without a window: splitting filter lists into named filters
 * with their patterns, and answering open, save and text questions that arrive over the socket
 * from the file name set beforehand. SetFileName refuses a name too long for its buffer whole.
 * Socket answers return 1 only when a name is set; relative names are joined to the start folder;
 * and a question left unanswered logs an error naming it. Each test builds a fresh XFileOpen and
 * uses LogRecorder to see what was logged.
 */
#include "gui/logic/XFileOpen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/LogRecorder.h"

namespace {

TEST(XFileOpen, FilterListsGiveTheirFiltersInOrder) {
  struct Case {
    const char* list;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {XFileOpen::filter_image, {"Image Files(jpeg,ppm,pgm)", "All files(*.*)"}},
      {XFileOpen::filter_image_save, {"JPEG File(*.jpg)", "PPM File(*.ppm)", "PGM File(*.pgm)", "All Files(*.*)"}},
      {XFileOpen::filter_image_list, {"Image Files (jpg, ppm, pgm)", "A Single Image List File (txt)"}},
      {XFileOpen::filter_text, {"Text File", "All Files"}},
      {XFileOpen::filter_feature, {"Feature Files (sift)", "All Files(*.*)"}},
      {XFileOpen::filter_model_open,
       {"NView Match File (nvm, txt)", "All JPEGs in Folder (jpg)", "Bundler Out File for Viewing (out)",
        "Ground Control Points (gcp,gcpx)", "All Files(*.*)"}},
      {XFileOpen::filter_model_save, {"NView Match File (nvm, out, ply, aln, txt, gcp)"}},
      {XFileOpen::filter_depth_model, {"3D Model File (3dm,wrl,ppm)"}},
      {XFileOpen::filter_dense_workspace, {"NVM -> CMVS (use folder nvm.cmvs)", "NVM -> CMP-MVS (use folder nvm.cmp)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const FileFilter& f : XFileOpen::ParseFilterList(c.list)) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
  }
  const std::vector<FileFilter> feature = XFileOpen::ParseFilterList(XFileOpen::filter_feature);
  // Patterns come from the list itself, not the name: feature has a fourth, empty pattern, and
  // model_save puts "*.aln" last although its name lists it fourth.
  EXPECT_EQ(feature[0].patterns, (std::vector<std::string>{"*.sift", "*.mser", "*.brinvex", ""}));
  EXPECT_EQ(XFileOpen::ParseFilterList(XFileOpen::filter_model_save)[0].patterns,
            (std::vector<std::string>{"*.nvm", "*.out", "*.ply", "*.txt", "*.gcp", "*.aln"}));
  // A name with no patterns after it makes no filter, and an empty list makes none.
  EXPECT_TRUE(XFileOpen::ParseFilterList("Name only\0").empty());
  EXPECT_TRUE(XFileOpen::ParseFilterList("").empty());
}

TEST(XFileOpen, SocketAnswersComeFromTheLinesArgument) {
  XFileOpen open;
  char argument[4096] = "old";
  open.file_list = {"/a.jpg", "/b.jpg"};
  // With no name set, every answer returns 0. The open answer still empties file_list, and the
  // text answer writes "" over "old".
  EXPECT_EQ(open.SocketOpenAnswer(nullptr), 0);
  EXPECT_TRUE(open.file_list.empty());
  EXPECT_EQ(open.SocketSaveAnswer(nullptr), 0);
  EXPECT_EQ(open.SocketTextAnswer(argument, sizeof(argument)), 0);
  EXPECT_STREQ(argument, "");

  ASSERT_EQ(open.SetFileName("/d/m.nvm"), 1);
  open.file_list = {"/a.jpg", "/b.jpg"};
  EXPECT_EQ(open.SocketOpenAnswer(nullptr), 1);
  EXPECT_TRUE(open.file_list.empty());
  EXPECT_EQ(open.SocketSaveAnswer(nullptr), 1);
  EXPECT_EQ(open.SocketTextAnswer(argument, sizeof(argument)), 1);
  EXPECT_STREQ(argument, "/d/m.nvm");

  // A path that does not fit is refused whole.
  EXPECT_EQ(open.SetFileName(std::string(6000, 'a').c_str()), 0);
  EXPECT_STREQ(open.file_name, "/d/m.nvm");
  EXPECT_EQ(open.SetFileName(std::string(5999, 'a').c_str()), 1);
}

// Over the socket no one can cancel: a file question that the line leaves
// unanswered says so, naming the question; an answered one says nothing.
TEST(XFileOpen, SocketFileQuestionsWithoutAnAnswerSaySo) {
  XFileOpen open;
  {
    korv_test::LogRecorder log;
    // The second argument is the question. Unanswered, it returns 0 and logs an ERROR quoting it;
    // once a name is set the same call returns 1 and logs nothing.
    EXPECT_EQ(open.SocketSaveAnswer("/start", "Save Image to"), 0);
    EXPECT_EQ(open.SocketOpenAnswer("/start", "Open NView Match or Image List"), 0);
    EXPECT_TRUE(log.Has("ERROR: \"Save Image to\" asks for a file name and the line gave none: nothing was done\r\n"))
        << log.text();
    EXPECT_TRUE(log.Has("ERROR: \"Open NView Match or Image List\" asks for a file name")) << log.text();
  }
  ASSERT_EQ(open.SetFileName("view.ppm"), 1);
  korv_test::LogRecorder log;
  EXPECT_EQ(open.SocketSaveAnswer("/start", "Save Image to"), 1);
  EXPECT_EQ(log.text(), "");
}

TEST(XFileOpen, RelativeSocketPathsCountFromTheStartFolder) {
  XFileOpen open;
  ASSERT_EQ(open.SetFileName("data/m.nvm"), 1);
  // Exactly one slash joins the parts whether or not the folder ends in one. A name already
  // absolute is left as it is.
  EXPECT_EQ(open.SocketOpenAnswer("/home/u/start"), 1);
  EXPECT_STREQ(open.file_name, "/home/u/start/data/m.nvm");
  ASSERT_EQ(open.SetFileName("out.nvm"), 1);
  EXPECT_EQ(open.SocketSaveAnswer("/home/u/start/"), 1);
  EXPECT_STREQ(open.file_name, "/home/u/start/out.nvm");
  EXPECT_EQ(open.SocketSaveAnswer("/elsewhere"), 1);  // absolute now: kept
  EXPECT_STREQ(open.file_name, "/home/u/start/out.nvm");
  // Too long once joined: refused, not cut.
  ASSERT_EQ(open.SetFileName(std::string(5990, 'a').c_str()), 1);
  EXPECT_EQ(open.SocketOpenAnswer("/home/u/start"), 0);
  EXPECT_EQ(std::string(open.file_name), std::string(5990, 'a'));
}

}  // namespace
