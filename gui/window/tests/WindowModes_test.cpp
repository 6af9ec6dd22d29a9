// The program's window modes run as a user runs them, on a private X server;
// the listening mode driven by a command client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FeaturePoints.h"
#include "gui/window/tests/support/ProgramWindow.h"
#include "matching/MatchFile.h"
#include "matching/TwoViewGeometry.h"

namespace fs = std::filesystem;

namespace {

// Two photos, three points.
const char kModel[] =
    "NVM_V3\n\n2\n"
    "a.jpg 500 1 0 0 0 0 0 0 0 0\n"
    "b.jpg 500 1 0 0 0 1 0 0 0 0\n\n3\n"
    "0 0 5 255 0 0 2 0 0 10 20 1 0 -90 20\n"
    "1 0 5 0 255 0 2 0 1 110 20 1 1 10 20\n"
    "0 1 5 0 0 255 2 0 2 10 120 1 2 -90 120\n\n0\n";

using korv_test::ProgramRun;
using korv_test::ReadFile;
using korv_test::WriteFile;
using WindowModesTest = korv_test::ProgramWindowTest;

TEST_F(WindowModesTest, ModelArgumentsAndTheEmptyWindow) {
  WriteFile(folder_ + "/m.nvm", kModel);
  WriteFile(folder_ + "/m.nvm.bak", kModel);
  struct Case {
    const char* argument;  // null: none
    const char* title_part;
    bool error;
  };
  const Case cases[] = {
      {nullptr, "Korvantis", false},
      {"m.nvm", "m.nvm", false},  // the sparse view names its model file
      {"m.nvm.bak", "Korvantis", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument ? c.argument : "(no argument)");
    std::unique_ptr<ProgramRun> run = Start(c.argument ? std::vector<std::string>{c.argument} : std::vector<std::string>{});
    ASSERT_TRUE(WaitForWindows(1, c.title_part)) << run->Output();
    CloseWindow(MainWindows()[0]);
    EXPECT_EQ(run->Wait(), 0);
    const std::string output = run->Output();
    EXPECT_EQ(output.find("ERROR:") != std::string::npos, c.error) << output;
    if (c.error) {
      EXPECT_NE(output.find("m.nvm.bak"), std::string::npos) << output;
    }
  }
}

// On a server that ends when its last client leaves (`Xvfb -terminate`), a
// start-up that leaves it without a connection of the program's for a
// moment finds it gone. So the test holds no connection there while the
// program starts: it speaks over the command socket, or connects to read
// the title only once the program holds its log file, which it opens after
// its toolkit has connected.
TEST_F(WindowModesTest, EveryWindowModeStartsOnAServerThatEndsWithItsLastClient) {
  WriteFile(folder_ + "/m.nvm", kModel);
  struct Case {
    std::vector<std::string> args;
    const char* title_part;  // null: a listening mode (given a free port), asked over its socket
  };
  // No indirect-GLX case: in the view's first glXMakeCurrent, Mesa 22.3's
  // indirect client reads the texture-unit count back from the server; now
  // and then the count is garbage and its vertex-array set-up runs over
  // memory, spinning at full CPU and then crashing. That is Mesa's fault,
  // not the start-up's (README, "Questions and problems").
  const Case cases[] = {
      {{}, "Korvantis"},        {{"m.nvm"}, "m.nvm"},          {{"m.nvm", "more"}, "m.nvm"},
      {{"listen"}, nullptr},    {{"listen+log"}, nullptr},
  };
  // Each case to its end, so that a failure shows which modes fail.
  auto start = [&](Case c) {
    if (c.title_part == nullptr) c.args.push_back(std::to_string(LoopbackClient::FreePort()));
    std::string name;
    for (const std::string& word : c.args) name += " " + word;
    SCOPED_TRACE("korvantis" + name);
    korv_test::XvfbServer server({"-terminate"});
    ASSERT_TRUE(server.ok());
    std::vector<std::string> args = {KORV_PROGRAM}, env = server.Environment();
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::unique_ptr<ProgramRun> run(new ProgramRun(args, env, folder_));
    if (c.title_part == nullptr) {
      LoopbackClient client;
      ASSERT_TRUE(Connect(&client, std::stoi(c.args[1]), run.get())) << client.LastStep() << "\n" << run->Output();
      std::string before;
      ASSERT_TRUE(client.Command("32979 pwd", &before)) << run->Output();
      // Only "+log" forwards the log.
      EXPECT_EQ(before.find("pwd: ") != std::string::npos, c.args[0] == "listen+log") << before;
      ASSERT_TRUE(client.Command("32842")) << run->Output();
      EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();
      EXPECT_EQ(run->Wait(), 0) << run->Output();
    } else {
      ASSERT_TRUE(run->WaitForOwnLog()) << "the program never held its log file\n" << run->Output();
      std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(server.name().c_str()), XCloseDisplay);
      ASSERT_TRUE(display) << "the server " << server.name() << " ended during the start-up\n" << run->Output();
      ASSERT_TRUE(WaitForWindows(1, c.title_part, display.get())) << run->Output();
      CloseWindow(MainWindows(nullptr, display.get()).at(0), display.get());
      // The program leaves before the test does, so the server outlives it.
      EXPECT_EQ(run->Wait(), 0) << run->Output();
    }
  };
  for (const Case& c : cases) start(c);
}

TEST_F(WindowModesTest, SocketCommandsLoadSaveAndAddModels) {
  WriteFile(folder_ + "/m.nvm", kModel);
  std::string second = kModel;
  for (const char* from : {"a.jpg", "b.jpg"}) second.replace(second.find(from), 1, from[0] == 'a' ? "c" : "d");
  WriteFile(folder_ + "/m2.nvm", second);
  fs::create_directory(folder_ + "/sub");
  WriteFile(folder_ + "/sub/p.jpg", "");

  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  std::string before;

  // The reply follows the task's closing line.
  ASSERT_TRUE(client.Command("33045 m.nvm", &before)) << run->Output();
  EXPECT_NE(before.find("Load existing NView match, finished"), std::string::npos) << before;

  ASSERT_TRUE(client.Command("33044 out.nvm", &before)) << before;
  ASSERT_TRUE(client.Command("33045 out.nvm", &before)) << before;
  ASSERT_TRUE(client.Command("33044 again.nvm", &before)) << before;
  const std::string saved = ReadFile(folder_ + "/out.nvm");
  EXPECT_NE(saved.find("a.jpg"), std::string::npos) << saved;
  EXPECT_EQ(ReadFile(folder_ + "/again.nvm"), saved);

  // A PLY the window just saved, an empty model file, a list of a missing
  // photo or an empty photo alone in its folder, loaded in place of the
  // workspace, is refused once and costs it nothing.
  ASSERT_TRUE(client.Command("33044 m.ply", &before)) << before;
  WriteFile(folder_ + "/empty.nvm", "");
  WriteFile(folder_ + "/x.txt", "x\n");
  fs::create_directory(folder_ + "/fold2");
  WriteFile(folder_ + "/fold2/x.jpg", "");
  const std::pair<const char*, const char*> refused[] = {
      {"m.ply", "ERROR: %/m.ply is "},
      {"empty.nvm", "ERROR: %/empty.nvm is "},
      {"x.txt", "ERROR: none of the 1 photos named by %/x.txt exists"},
      {"fold2/x.jpg", "ERROR: neither %/fold2/x.jpg nor another photo of its folder can be read"},
  };
  for (const auto& [file, error] : refused) {
    ASSERT_TRUE(client.Command(std::string("33045 ") + file, &before)) << before;
    std::string line = error;
    line.replace(line.find('%'), 1, folder_);
    const size_t at = before.find(line);
    EXPECT_NE(at, std::string::npos) << before;
    EXPECT_EQ(before.find("ERROR: ", at + 1), std::string::npos) << "said more than once\n" << before;
    EXPECT_EQ(before.find("images deleted"), std::string::npos) << before;
    ASSERT_TRUE(client.Command("33044 kept.nvm", &before)) << before;
    EXPECT_EQ(ReadFile(folder_ + "/kept.nvm"), saved) << file;
  }

  // Adding a photo moves the working directory to its folder; the next
  // relative name still counts from the start folder. CTRL adds the model.
  ASSERT_TRUE(client.Command("33166 sub/p.jpg", &before)) << before;
  ASSERT_TRUE(client.Command("33045c m2.nvm", &before)) << before;
  ASSERT_TRUE(client.Command("33044 both.nvm", &before)) << before;
  const std::string both = ReadFile(folder_ + "/both.nvm");
  EXPECT_NE(both.find("a.jpg"), std::string::npos) << both;
  EXPECT_NE(both.find("c.jpg"), std::string::npos) << both;

  EndProgram(&client, run.get(), MainWindow());
}

// A camera-position file whose X is finite but too large to use (its sums
// overflow; the fit once spun for ever and the stop could not reach it),
// loaded onto a model: the command gets its reply with an error naming the
// file and the line, the model is as it was, and the window takes the next
// command.
TEST_F(WindowModesTest, ACameraPositionFileTooLargeToUseIsRefusedAndTheWindowGoesOn) {
  ASSERT_EQ(MakePhotos(3, 60), "");
  // Three of the photos as cameras, three points.
  const std::string model =
      "NVM_V3\n\n3\n"
      "photos/synth_0000.jpg 500 1 0 0 0 0 0 0 0 0\n"
      "photos/synth_0001.jpg 500 1 0 0 0 1 0 0 0 0\n"
      "photos/synth_0002.jpg 500 1 0 0 0 0 1 0 0 0\n\n3\n"
      "0 0 5 255 0 0 2 0 0 10 20 1 0 -90 20\n"
      "1 0 5 0 255 0 2 0 1 110 20 1 1 10 20\n"
      "0 1 5 0 0 255 2 0 2 10 120 1 2 -90 120\n\n0\n";
  WriteFile(folder_ + "/m.nvm", model);
  WriteFile(folder_ + "/m.gcp", "synth_0000.jpg 1e308 0 0\nsynth_0001.jpg 1e308 1 0\nsynth_0002.jpg 1e308 0 1\n");
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  std::string before;
  ASSERT_TRUE(client.Command("33045 m.nvm", &before)) << run->Output();
  ASSERT_NE(before.find("Loading 3 3D points"), std::string::npos) << before;
  ASSERT_TRUE(client.Command("33044 before.nvm", &before)) << before;

  ASSERT_TRUE(client.Command("33045 m.gcp", &before)) << run->Output();
  EXPECT_NE(before.find("ERROR: " + folder_ + "/m.gcp, line 1: 1e+308 is too large a number"), std::string::npos)
      << before;
  EXPECT_EQ(before.find("camera coordinate are loaded"), std::string::npos) << before;
  ASSERT_TRUE(client.Command("33044 after.nvm", &before)) << before;
  EXPECT_EQ(ReadFile(folder_ + "/after.nvm"), ReadFile(folder_ + "/before.nvm"));
  EXPECT_NE(ReadFile(folder_ + "/after.nvm").find("synth_0002.jpg"), std::string::npos);

  EndProgram(&client, run.get(), MainWindow());
}

// A workspace of opened photos and no model saves its photos and loads
// them back; once cleared, it has nothing to save over the file.
TEST_F(WindowModesTest, OpenedPhotosSaveClearAndLoadBack) {
  ASSERT_EQ(MakePhotos(3, 30), "");
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  std::string said;
  ASSERT_TRUE(client.Command("33166 list.txt", &said)) << run->Output();
  ASSERT_TRUE(client.Command("33044 photos.nvm", &said)) << said;
  const std::string saved = ReadFile(folder_ + "/photos.nvm");
  EXPECT_NE(saved.find("\n3\nphotos/synth_0000.jpg "), std::string::npos) << saved;

  ASSERT_TRUE(client.Command("33047", &said)) << said;
  ASSERT_TRUE(client.Command("33044 photos.nvm", &said)) << said;
  EXPECT_NE(said.find("ERROR: the workspace has no model and no photo to save; " + folder_ +
                      "/photos.nvm was not written\r\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(ReadFile(folder_ + "/photos.nvm"), saved);

  ASSERT_TRUE(client.Command("33045 photos.nvm", &said)) << said;
  EXPECT_EQ(said.find("ERROR: "), std::string::npos) << said;
  EXPECT_NE(said.find("# images loaded:\t3\r\n"), std::string::npos) << said;
  ASSERT_TRUE(client.Command("33044 again.nvm", &said)) << said;
  EXPECT_EQ(ReadFile(folder_ + "/again.nvm"), saved);

  EndProgram(&client, run.get(), MainWindow());
}

// Clear resets what the workspace holds besides photos and models as well:
// on an empty workspace it still drops the shared calibration, so photos
// opened afterwards save without it.
TEST_F(WindowModesTest, ClearOnAnEmptyWorkspaceDropsTheSharedCalibration) {
  ASSERT_EQ(MakePhotos(2, 20), "");
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  for (const char* clear : {"33047", "32979 nv clear"}) {
    SCOPED_TRACE(clear);
    std::string said;
    ASSERT_TRUE(client.Command("33299 1000 320 1000 240", &said)) << run->Output();
    ASSERT_TRUE(client.Command(clear, &said)) << said;
    // The console posts the command: its line may come with the next reply.
    std::string cleared = said;
    ASSERT_TRUE(client.Command("33166 list.txt", &said)) << said;
    cleared += said;
    EXPECT_NE(cleared.find("Workspace cleared: it held no photos and no model; its shared calibration and control "
                           "points are reset\r\n"),
              std::string::npos)
        << cleared;
    ASSERT_TRUE(client.Command("33044 k.nvm", &said)) << said;
    const std::string saved = ReadFile(folder_ + "/k.nvm");
    EXPECT_EQ(saved.rfind("NVM_V3", 0), 0u) << saved;
    EXPECT_EQ(saved.substr(0, saved.find('\n')).find("FixedK"), std::string::npos) << saved;
    ASSERT_TRUE(client.Command("33047", &said)) << said;
    EXPECT_NE(said.find("Workspace cleared: 2 photo(s) and 0 model(s) removed\r\n"), std::string::npos) << said;
  }
  EndProgram(&client, run.get(), MainWindow());
}

// Failures that a user would not otherwise see reach the log (and a "+log"
// client) as "ERROR: " lines, and change nothing: a folder given as photos,
// console words with arguments that are no number or out of range, a
// "movn" without its count, the missing Thumbnail Viewer.
TEST_F(WindowModesTest, FailuresReachTheLogAsErrorLinesAndChangeNothing) {
  fs::create_directory(folder_ + "/photos");
  WriteFile(folder_ + "/moven.bat", "old\n");
  std::string noise(5000, 0);
  unsigned state = 7;
  for (char& ch : noise) ch = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  WriteFile(folder_ + "/noise.txt", noise);
  WriteFile(folder_ + "/empty.txt", "");
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"33166 photos", "photos is a folder; Open+ Multi Images takes photos or an image list"},
      {"33166 missing.txt", "missing.txt: No such file or directory"},
      {"33166 noise.txt", "noise.txt exists; nothing was loaded"},
      {"33166 empty.txt", "empty.txt names no photo"},
      {"32979 movn", "ERROR: \"movn\" needs a blank"},
      {"32979 movn x", "ERROR: movn takes the number of photos"},
      {"32979 tsz abc", "ERROR: tsz takes a number"},
      {"32979 winsz abc", "ERROR: winsz takes a view size"},
      {"32979 capture -1", "ERROR: capture takes a number of points, 0 or more (at most 8 are captured)"},
      {"32979 nv bogus", "ERROR: no nv word matches \"bogus\""},
      {"32979 am view 3", "ERROR: am view 3: there are no saved views"},
      {"33108", "ERROR: there is no Thumbnail Viewer"},
      {"32979 movn 2147483647", "ERROR: movn takes the number of photos, 0 to 10000"},
      {"32979 winsz 700x", "ERROR: winsz takes a view size"},
      {"32979 ff 0", "ERROR: ff takes 1 (the first photo's focal length), 2 (the second's) or 3 (both)"},
      {"32979 listen 99999", "ERROR: The port 99999 is not between 1 and 65535"},
      {"32979 ci", "ERROR: there is no current photo whose camera to print"},
      {"32928", "ERROR: there is no current photo to detect features in"},
      {"120 blank.ppm", "ERROR: the view is blank"},
  };
  for (const Case& c : cases) {
    std::string before;
    ASSERT_TRUE(client.Command(c.line, &before)) << c.line << "\n" << run->Output();
    EXPECT_NE(before.find(c.error), std::string::npos) << c.line << ": " << before;
  }
  std::string before;
  ASSERT_TRUE(client.Command("32979 pwd", &before)) << run->Output();
  EXPECT_NE(before.find("pwd: " + fs::canonical(folder_).string() + "\r\n"), std::string::npos)
      << "the folder is no photo: the working directory stays\n" << before;
  EXPECT_EQ(ReadFile(folder_ + "/moven.bat"), "old\n");
  EXPECT_FALSE(fs::exists(folder_ + "/blank.ppm"));
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().filename().string().find("moven.bat."), std::string::npos)
        << "left behind: " << entry.path();
  }

  // A port another program holds.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t size = sizeof(address);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  ASSERT_TRUE(client.Command("32979 listen " + port, &before)) << run->Output();
  EXPECT_NE(before.find("ERROR: unable to listen to port " + port), std::string::npos) << before;
  close(held);

  EndProgram(&client, run.get(), MainWindow());
}

// On an empty window, lines that name no command, menu commands without an
// action here, and file commands with nothing to work on each say why in
// the log, every line gets its reply where the protocol gives one, and a
// line's SHIFT holds for that line only.
TEST_F(WindowModesTest, CommandsThatDoNothingSayWhy) {
  fs::create_directory(folder_ + "/fold");
  WriteFile(folder_ + "/e.txt", "");
  WriteFile(folder_ + "/m.nvm", kModel);
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  struct Case {
    const char* line;
    const char* said;
  };
  const Case cases[] = {
      {"1", "ERROR: 1 is no command id"},
      {"33999", "ERROR: 33999 is no command id"},
      {"33045zz m.nvm", "ERROR: 33045zz: the flags after the id are c (CTRL) and s (SHIFT), not zz"},
      {"33299 600 320 600 240 1e30", "ERROR: setk (Set Fixed Calibration): \"600 320 600 240 1e30\" is no usable"},
      {"33299 k=600,320,600", "ERROR: setk (Set Fixed Calibration): \"k=600,320,600\" is no usable"},
      {"33396 x", "WARNING: \"Load Current Repetition\" (33396) is not available in this program"},
      {"33422 fold", "WARNING: \"Load Point Cloud\" (33422) is not available"},
      {"33506 e.txt", "WARNING: \"Export Schematic Surfaces\" (33506) is not available"},
      {"33397", "WARNING: \"Load Zubud Database\" (33397) is not available"},
      {"33167 missing.sift", "ERROR: there is no current photo to load features into"},
      {"33021", "ERROR: there is no current photo pair to load matches for"},
      {"33057", "ERROR: there is no current photo pair to save matches of"},
      {"33282 fold", "fold is a folder: nothing was saved"},
      {"33282 p.nvm", "ERROR: there is no current photo pair to save as a model"},
      {"33202 fold", "fold is a folder; Add NView Match takes a model file or an image list"},
      {"33202 e.txt", "e.txt is empty; Add NView Match takes a model file or an image list"},
      {"32979 mi", "ERROR: mi: the current model has no cameras; nothing was done"},
      {"32979 nv mst", "ERROR: nv mst: the workspace holds no photos; nothing was done"},
      {"33041", "ERROR: there are no photos to reconstruct"},
      {"33471 dense", "ERROR: there is no reconstructed camera to run dense reconstruction on"},
      {"33186", "ERROR: there are no photos (jpg) in the working directory"},
      {"33186c", "ERROR: there are no photos in the workspace to match in blocks"},
      {"33536", "ERROR: Run External Tool (33536) takes the command line to run as its argument"},
      {"33536c", "nothing was run (a tool whose line holds %s needs the model saved first: 33044 with a path)"},
      {"33536s", "ERROR: Run External Tool (33536) takes the command line to run as its argument"},
      {"33536cs", "ERROR: Run External Tool (33536) takes the command line to run as its argument"},
      {"33225", "ERROR: Model Information: the workspace holds no photos and no model"},
      {"33216", "ERROR: Delete Selected Model: the current model #0 is empty; nothing was deleted"},
      {"33216c", "ERROR: Delete Selected Model (+CTRL): there is no model but the current one; nothing was deleted"},
      {"33237", "ERROR: Delete All Models: the workspace holds no model; nothing was deleted"},
      {"33239", "ERROR: there is no current photo pair to discard matches of"},
      {"33198", "ERROR: Delete Reconstructed: no photo is in a model; nothing was deleted"},
      {"33198c", "ERROR: Delete Reconstructed (+CTRL): no photo is outside every model; nothing was deleted"},
      {"33048", "ERROR: there is no current photo to delete; nothing was deleted"},
      {"33074", "ERROR: Delete Selected Camera works in the thumbnail and dense views, and in the sparse view"},
      {"33299", "Set Fixed Calibration: no calibration given; none is set"},
      {"33393", "ERROR: there is no current photo to extract a rectangle's features in"},
      {"33065c", "ERROR: Reconstruct Resume (+CTRL) added no photo: there are no photos"},
      // Last: a client waited for their replies for ever.
      {"-5", "ERROR: -5 is no command id: nothing was run"},
      {"99999999999999", "ERROR: 99999999999999 is no command id"},
  };
  for (const Case& c : cases) {
    // An ignored line gets no reply, only its ERROR line.
    ASSERT_TRUE(client.SendLine("abc")) << client.LastStep();
    std::string before;
    ASSERT_TRUE(client.Command(c.line, &before)) << c.line << "\n" << run->Output();
    EXPECT_NE(before.find(c.said), std::string::npos) << c.line << ": " << before;
    EXPECT_NE(before.find("ERROR: \"abc\" names no command: ignored, no reply follows"), std::string::npos)
        << before;
  }
  EXPECT_FALSE(fs::exists(folder_ + "/p.nvm"));

  // SHIFT skips the pixels of its own load only.
  const char kSkipped[] = "Pixel data is not loaded in this mode";
  std::string before;
  ASSERT_TRUE(client.Command("33045s m.nvm", &before)) << run->Output();
  EXPECT_NE(before.find(kSkipped), std::string::npos) << before;
  ASSERT_TRUE(client.Command("33045 m.nvm", &before)) << run->Output();
  EXPECT_EQ(before.find(kSkipped), std::string::npos) << before;
  EndProgram(&client, run.get(), MainWindow());
}

int ReadableMatchRecords(const std::string& folder);

// Commands that change the models, the photos or the match files say what
// they did: a pruning by a damaged model file deletes nothing and says
// why, the two-view commands say what the match files hold of the pair,
// the deletes of models and photos say what went.
TEST_F(WindowModesTest, CommandsThatChangeTheWorkspaceSayWhatTheyDid) {
  ASSERT_EQ(MakePhotos(4, 40), "");
  std::string model = "NVM_V3\n\n4\n";
  for (int k = 0; k < 4; ++k)
    model += "photos/synth_000" + std::to_string(k) + ".jpg 500 1 0 0 0 " + std::to_string(k) + " 0 0 0 0\n";
  const std::string points =
      "\n3\n0 0 5 255 0 0 2 0 0 10 20 1 0 -90 20\n1 0 5 0 255 0 2 0 1 110 20 1 1 10 20\n"
      "0 1 5 0 0 255 2 2 2 10 120 3 2 -90 120\n\n0\n";
  WriteFile(folder_ + "/m.nvm", model + points);
  // Cut inside its third camera line: the two photos named after it would go.
  WriteFile(folder_ + "/cut.nvm", model.substr(0, model.find("photos/synth_0002.jpg") + 30));
  WriteFile(folder_ + "/all.txt", "photos/synth_0003.jpg photos/synth_0001.jpg\nphotos/synth_0000.jpg\n"
                                  "photos/synth_0002.jpg\n");
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  std::string said;
  ASSERT_TRUE(client.Command("33045 m.nvm", &said)) << run->Output();
  ASSERT_TRUE(client.Command("33044 before.nvm", &said)) << said;
  struct Case {
    const char* line;
    std::vector<std::string> said;  // in this order
  };
  const std::string cut = folder_ + "/cut.nvm";
  const Case cases[] = {
      {"33355 cut.nvm",
       {"ERROR: NVM: unable to read camera 2\r\n", "ERROR: " + cut + " is damaged: nothing was deleted"}},
      {"33355 all.txt", {"all.txt names all 4 photos of the workspace: none was deleted\r\n"}},
      {"33044 kept.nvm", {"Save to kept.nvm ... done"}},
      // Before matching the match files hold no record of the pair.
      {"33057", {"ERROR: Save Inlier Match: synth_0002.mat ", "(match the pair first: Feature Match, 33018)"}},
      {"33033", {"Compute Missing Pairwise Matching, finished"}},
      {"33167 photos/synth_0003.sift", {"Load Feature File: ", " features of synth_0003 read from "}},
      // The current pair is that of the last two photos added.
      {"33021",
       {"Load Inlier Match: ", " inliers of synth_0002 and synth_0003 (of ", " loaded from synth_0003.mat\r\n"}},
      {"33057", {"Save Inlier Match: ", " inliers of synth_0002 and synth_0003 saved to synth_0002.mat and "
                 "synth_0003.mat\r\n"}},
      {"33239", {"Discard Inlier Match: the ", " inliers of synth_0002 and synth_0003 are discarded\r\n",
                 "Discard Inlier Match: 0 inliers of synth_0002 and synth_0003 written to synth_0002.mat and "
                 "synth_0003.mat\r\n"}},
      {"33021", {"Load Inlier Match: 0 inliers of synth_0002 and synth_0003"}},
      {"33216", {"Model #0 deleted (4 cameras)\r\n"}},
      {"33045 m.nvm", {"Load existing NView match, finished"}},
      {"32979 sort", {"sort: the cameras of every model are in photo order\r\n"}},
      {"32979 ao", {"ao: the orientation of every model is adjusted\r\n"}},
      {"33237", {"1 model deleted (4 cameras); the photos stay\r\n"}},
      {"33045 m.nvm", {"Load existing NView match, finished"}},
      {"33198c", {"ERROR: Delete Reconstructed (+CTRL): no photo is outside every model; nothing was deleted\r\n"}},
      // A model left with two cameras goes whole: the last photo is then in none.
      {"33198", {"3 photos in a model deleted from the workspace\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(client.Command(c.line, &said)) << run->Output();
    size_t at = 0;
    for (const std::string& text : c.said) {
      at = said.find(text, at);
      ASSERT_NE(at, std::string::npos) << text << "\n" << said;
    }
  }
  EXPECT_EQ(ReadFile(folder_ + "/kept.nvm"), ReadFile(folder_ + "/before.nvm"));
  EndProgram(&client, run.get(), MainWindow());
}

// A file a command is given that is one of the workspace's photos, or a
// photo's feature or match file, is never written over: by name, through a
// link, or as the folder a dense export empties. The name that a command
// extends ("x.jpg" becomes "x.jpg.nvm") and the model file the workspace
// came from are written as before.
TEST_F(WindowModesTest, PhotosAndTheirFilesAreNeverWrittenOverByAFileACommandIsGiven) {
  ASSERT_EQ(MakePhotos(4, 40), "");
  std::string model = "NVM_V3\n\n4\n";
  for (int k = 0; k < 4; ++k)
    model += "photos/synth_000" + std::to_string(k) + ".jpg 500 1 0 0 0 " + std::to_string(k) + " 0 0 0 0\n";
  model += "\n3\n0 0 5 255 0 0 2 0 0 10 20 1 0 -90 20\n1 0 5 0 255 0 2 0 1 110 20 1 1 10 20\n"
           "0 1 5 0 0 255 2 2 2 10 120 3 2 -90 120\n\n0\n";
  WriteFile(folder_ + "/m.nvm", model);
  const std::string at = fs::canonical(folder_).string() + "/";
  const std::pair<const char*, const char*> links[] = {
      {"photolink.nvm", "photos/synth_0003.jpg"}, {"sift.txt", "photos/synth_0001.sift"},
      {"points.ply", "photos/synth_0002.jpg"},    {"mat.cmd", "photos/synth_0002.mat"},
      {"bundler.out", "photos/synth_0000.jpg"},
  };
  for (const auto& link : links) fs::create_symlink(at + link.second, folder_ + "/" + link.first);
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  std::string said;
  for (const char* line : {"33045 m.nvm", "33033", "33190", "32979 am add"}) {
    ASSERT_TRUE(client.Command(line, &said)) << run->Output();
    ASSERT_EQ(said.find("ERROR: "), std::string::npos) << line << "\n" << said;
  }
  const auto refused = [&at](const std::string& name, const char* what, const std::string& file) {
    return "ERROR: " + name + " is the " + what + " " + at + file +
           " of the workspace: nothing was written; name another file\r\n";
  };
  struct Row {
    std::string line;
    std::string said;
    std::string kept;  // stays byte for byte
  };
  std::vector<Row> rows = {
      {"33473 photos/synth_0000.jpg",
       refused(at + "photos/synth_0000.jpg", "photo", "photos/synth_0000.jpg"), "photos/synth_0000.jpg"},
      {"33473c photos/synth_0001.sift",
       refused(at + "photos/synth_0001.sift", "feature file", "photos/synth_0001.sift"), "photos/synth_0001.sift"},
      {"33503 photos/synth_0002.mat",
       refused(at + "photos/synth_0002.mat", "match file", "photos/synth_0002.mat"), "photos/synth_0002.mat"},
      {"33044 sift.txt", refused(at + "sift.txt", "feature file", "photos/synth_0001.sift"),
       "photos/synth_0001.sift"},
      {"33044 points.ply", refused(at + "points.ply", "photo", "photos/synth_0002.jpg"), "photos/synth_0002.jpg"},
      {"33044 mat.cmd", refused(at + "mat.cmd", "match file", "photos/synth_0002.mat"), "photos/synth_0002.mat"},
      {"33044 bundler.out", refused(at + "bundler.out", "photo", "photos/synth_0000.jpg"), "photos/synth_0000.jpg"},
      {"120 photos/synth_0000.jpg", refused(at + "photos/synth_0000.jpg", "photo", "photos/synth_0000.jpg"),
       "photos/synth_0000.jpg"},
      {"120s photos/synth_0001.jpg", refused(at + "photos/synth_0001.jpg", "photo", "photos/synth_0001.jpg"),
       "photos/synth_0001.jpg"},
      {"32979 am save photos/synth_0000.jpg", refused("photos/synth_0000.jpg", "photo", "photos/synth_0000.jpg"),
       "photos/synth_0000.jpg"},
      {"32979 clog photos/synth_0003.sift", refused("photos/synth_0003.sift", "feature file",
                                                     "photos/synth_0003.sift"),
       "photos/synth_0003.sift"},
      // Names that never reach the photo's files are written.
      {"33044 photos/synth_0000.jpg", "Save to synth_0000.jpg.nvm ... done", "photos/synth_0000.jpg"},
      {"120 photos/synth_0000.sift", "Image region ", "photos/synth_0000.sift"},
      {"33044 m.nvm", "Save to m.nvm ... done", "photos/synth_0001.jpg"},
  };
  // Every save of a model, its points, a Bundler file or a dense export,
  // through a link to a photo.
  for (const char* id : {"33044", "33223", "33226", "33200", "33282", "33471"})
    rows.push_back({std::string(id) + " photolink.nvm",
                    refused(at + "photolink.nvm", "photo", "photos/synth_0003.jpg"), "photos/synth_0003.jpg"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::string before = ReadFile(folder_ + "/" + row.kept);
    ASSERT_FALSE(before.empty()) << row.kept;
    ASSERT_TRUE(client.Command(row.line, &said)) << run->Output();
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    EXPECT_EQ(said.find("ERROR: ") != std::string::npos, row.said.rfind("ERROR: ", 0) == 0) << said;
    EXPECT_TRUE(ReadFile(folder_ + "/" + row.kept) == before) << row.kept << " was written over";
  }
  EXPECT_TRUE(fs::exists(folder_ + "/photos/synth_0000.jpg.nvm"));
  EXPECT_TRUE(fs::exists(folder_ + "/photos/synth_0000.sift.jpg"));

  // Photos in the folder a dense export would empty: the export of d.nvm
  // goes to d.nvm.cmvs/00/.
  const std::string visualize = folder_ + "/d.nvm.cmvs/00/visualize";
  fs::create_directories(visualize);
  std::string inside = model;
  for (size_t k = inside.find("photos/"); k != std::string::npos; k = inside.find("photos/", k + 1))
    inside.replace(k, 7, "d.nvm.cmvs/00/visualize/");
  WriteFile(folder_ + "/inside.nvm", inside);
  for (int k = 0; k < 4; ++k) {
    const std::string name = "/synth_000" + std::to_string(k) + ".jpg";
    fs::copy_file(folder_ + "/photos" + name, visualize + name);
  }
  const std::string photo = ReadFile(visualize + "/synth_0000.jpg");
  ASSERT_TRUE(client.Command("33045 inside.nvm", &said)) << run->Output();
  ASSERT_TRUE(client.Command("33471 d.nvm", &said)) << run->Output();
  EXPECT_NE(said.find("ERROR: The dense export folder " + at + "d.nvm.cmvs holds the photo " + at +
                      "d.nvm.cmvs/00/visualize/synth_000"),
            std::string::npos)
      << said;
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(fs::exists(visualize + "/synth_000" + std::to_string(k) + ".jpg")) << k;
  EXPECT_TRUE(ReadFile(visualize + "/synth_0000.jpg") == photo);
  EndProgram(&client, run.get(), MainWindow());
}

// Block matching works on the workspace's photos, wherever they lie: a
// list in one folder naming photos in another, the working directory at
// the list's folder, holds no photo itself.
TEST_F(WindowModesTest, BlockMatchingTakesThePhotosOfAListFromAnotherFolder) {
  ASSERT_EQ(MakePhotos(3, 30), "");
  fs::create_directory(folder_ + "/A");
  WriteFile(folder_ + "/A/list.txt",
            "../photos/synth_0000.jpg\n../photos/synth_0001.jpg\n../photos/synth_0002.jpg\n");
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  std::string before;
  ASSERT_TRUE(client.Command("33045 A/list.txt", &before)) << run->Output();
  ASSERT_TRUE(client.Command("32979 pwd", &before)) << run->Output();
  EXPECT_NE(before.find("pwd: " + fs::canonical(folder_).string() + "/A\r\n"), std::string::npos) << before;
  ASSERT_TRUE(client.Command("33186c", &before)) << run->Output();
  EXPECT_EQ(before.find("ERROR: "), std::string::npos) << before;
  EXPECT_NE(before.find("3 images in current workspace"), std::string::npos) << before;
  EXPECT_NE(before.find("Compute image matching in block mode, finished"), std::string::npos) << before;
  EXPECT_GT(ReadableMatchRecords(folder_ + "/photos"), 0);
  EndProgram(&client, run.get(), MainWindow());
}

// Tasks that achieve nothing keep their closing line, and an ERROR line
// before it says what did not happen and why: photos never matched give no
// model; a model whose photos are all missing gets no matches and no dense
// points.
TEST_F(WindowModesTest, TasksThatAchieveNothingSayWhyBeforeTheirClosingLine) {
  ASSERT_EQ(MakePhotos(3, 30), "");
  WriteFile(folder_ + "/m.nvm", kModel);
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  std::string before;
  ASSERT_TRUE(client.Command("33166 list.txt", &before)) << run->Output();
  const std::string missing = fs::canonical(folder_).string() + "/a.jpg";
  struct Case {
    const char* line;
    std::string error;
    const char* closing;  // null: a command without a task
  };
  const Case cases[] = {
      {"33041",
       "ERROR: no model was reconstructed: no photo pair has a two-view model; match the photos first (Compute "
       "Missing Match, 33033)\r\n",
       "Run full 3D reconstruction, finished"},
      {"33065", "ERROR: no model was reconstructed: no photo pair has a two-view model",
       "Compute remaining photos, finished"},
      {"33065c", "ERROR: Reconstruct Resume (+CTRL) added no photo: there is no reconstructed model to add one to",
       "Compute remaining photos, finished"},
      {"33393", "ERROR: Get Rectangle SIFT works in the photo view", "Extract SIFT for a rectangle, finished"},
      {"33212", "ERROR: no new model was started: no photo pair has a two-view model",
       "Compute a new 3D model, finished"},
      {"33061", "ERROR: there is no reconstructed model to adjust\r\n", "Compute Bundle Adjustment, finished"},
      {"33531s", "ERROR: there is no reconstructed model to adjust\r\n",
       "Compute Constrained Bundle Adjustment, finished"},
      {"33066", "ERROR: there is no reconstructed model to find more points for\r\n",
       "Find more 3D points and projections, finished"},
      {"33236", "ERROR: there is no reconstructed model to filter\r\n",
       "Filter 3D points by largest projectoin error, finished"},
      {"33367", "ERROR: there is no reconstructed model to colour\r\n", "Update 3D Point Color, finished"},
      {"33205", "ERROR: there are 0 reconstructed models: nothing to merge\r\n", "Try merging sparse models, finished"},
      {"33047", "Workspace cleared: 3 photo(s) and 0 model(s) removed\r\n", nullptr},
      {"33045 m.nvm", "WARNING: 2 of the 2 photos named by m.nvm are not loaded: 2 do not exist",
       "Load existing NView match, finished"},
      {"33033",
       "ERROR: 2 of the 2 photos have no features (missing, unreadable or without features; first: " + missing +
           "): no pair can be matched\r\n",
       "Compute Missing Pairwise Matching, finished"},
      {"33471 dense.nvm", "ERROR: no model could be exported for the dense tools", "Run dense reconstruction, finished"},
      {"33536", "nothing was run\r\n", nullptr},
      {"33536 my_nvm_process_tool %s.nvm", "ERROR: failed to execute the command!\r\n", "Run external tool, finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(client.Command(c.line, &before)) << run->Output();
    const size_t error = before.find(c.error);
    EXPECT_NE(error, std::string::npos) << before;
    if (c.closing) {
      EXPECT_LT(error, before.find(c.closing)) << before;
    }
  }
  EXPECT_FALSE(fs::exists(folder_ + "/photos/synth_0000.mat"));
  EndProgram(&client, run.get(), MainWindow());
}

// "nv exp" keeps the experiment's settings, pixel loading off among them,
// says so, and the menu's Less Visualization Data (33229) brings the
// pixels back.
TEST_F(WindowModesTest, NvExpSaysPixelLoadingIsOffAndHowItComesBack) {
  ASSERT_EQ(MakePhotos(2, 20), "");
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  const char kSkipped[] = "Pixel data is not loaded in this mode";
  struct Case {
    const char* line;
    const char* said;     // null: nothing asked
    bool pixels_skipped;  // for a load
  };
  const Case cases[] = {
      {"32979 nv exp 5 25 1 0",
       "NOTE: nv exp turns Less Visualization Data on: photos loaded from now on get no pixel data and no "
       "thumbnails; SfM -> More Functions -> Less Visualization Data (command 33229) turns pixel loading back on",
       false},
      {"32979 nv exp -1 -1 -1 -1", "WARNING: nv exp: -1 is read as 1 (the retries, 1 or more)", false},
      {"33166 list.txt", kSkipped, true},
      {"33229", nullptr, false},
      {"33047", "Workspace cleared: 2 photo(s)", false},
      {"33166 list.txt", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string before;
    ASSERT_TRUE(client.Command(c.line, &before)) << run->Output();
    if (c.said) {
      EXPECT_NE(before.find(c.said), std::string::npos) << before;
    }
    EXPECT_EQ(before.find(kSkipped) != std::string::npos, c.pixels_skipped) << before;
  }
  EndProgram(&client, run.get(), MainWindow());
}

// The saved views play on the paint thread, which the window's close
// waits for: a long pause between two views does not hold the close.
TEST_F(WindowModesTest, ClosingWhileTheSavedViewsPauseEndsTheProgram) {
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  for (const char* line : {"32979 am add", "32979 am break 3600000", "32979 am run"}) {
    std::string before;
    ASSERT_TRUE(client.Command(line, &before)) << line << "\n" << run->Output();
  }
  EndProgram(&client, run.get(), MainWindow());
}

// The console's "listen": the client names the next port and leaves; a
// second client on that port is served, with the log it asked for, and its
// exit ends the program cleanly.
TEST_F(WindowModesTest, ConsoleListenServesTheNextClientOnTheNamedPort) {
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  const int next_port = LoopbackClient::FreePort();
  ASSERT_TRUE(client.Command("32979 listen+log " + std::to_string(next_port)))
      << run->Output();
  ASSERT_TRUE(client.SendLine("32978")) << client.LastStep();
  EXPECT_TRUE(client.ReadUntilClosed()) << client.LastStep();

  LoopbackClient next;
  ASSERT_TRUE(Connect(&next, next_port)) << run->Output();
  std::string before;
  ASSERT_TRUE(next.Command("32979 pwd", &before)) << run->Output();
  EXPECT_NE(before.find("pwd: "), std::string::npos) << before;
  ASSERT_TRUE(next.Command("32842")) << run->Output();
  EXPECT_TRUE(next.ReadUntilClosed()) << next.LastStep();
  EXPECT_EQ(run->Wait(), 0) << run->Output();
}

// Every match file of the folder opens and each of its putative records
// reads against its partner's feature count. Returns the records read.
int ReadableMatchRecords(const std::string& folder) {
  int records = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".mat") continue;
    const std::string path = (entry.path().parent_path() / entry.path().stem()).string();
    MatchFile file;
    if (!file.OpenMatchFile(path.c_str(), 0, 0)) {
      ADD_FAILURE() << "cannot open " << path << ".mat";
      continue;
    }
    for (int r = 0; r < file.header().record_count; ++r) {
      const std::string other = folder + "/" + fs::path(file.EntryName(r)).stem().string();
      FeatureData features;
      EXPECT_EQ(features.ReadSIFTB((other + ".sift").c_str()), 1) << other;
      int nm = 0;
      Points<int> matches;
      EXPECT_GT(file.GetPMatch(other.c_str(), features.count, nm, matches), 0) << path << " -> " << other;
      ++records;
    }
    file.CloseMatchFile();
  }
  return records;
}


// The photos are added and matched; returns once matching is under way,
// that is once the first pair reports its matches.
void StartMatching(LoopbackClient* client, ProgramRun* run) {
  ASSERT_TRUE(client->Command("33166 list.txt")) << run->Output();
  ASSERT_TRUE(client->SendLine("33033") && client->ReadUntil(" matches, ")) << client->LastStep() << "\n"
                                                                           << client->log;
}

TEST_F(WindowModesTest, ClosingTheLastWindowDuringATaskWaitsForItAndItsFiles) {
  ASSERT_EQ(MakePhotos(8, 60), "");
  const std::string photos = folder_ + "/photos";
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  ASSERT_NO_FATAL_FAILURE(StartMatching(&client, run.get()));
  CloseWindow(MainWindow());
  // The command still gets its reply, once its task has ended.
  EXPECT_TRUE(client.ReadReply()) << client.LastStep() << "\n" << client.log;
  EXPECT_NE(client.log.find("User Break"), std::string::npos) << client.log;
  EXPECT_EQ(run->Wait(), 0) << run->Output();
  EXPECT_GT(ReadableMatchRecords(photos), 0);
}

// The menu's "Exit Program" while the socket's task runs: the task stops at
// the break and ends with its closing line; the log file and the match
// files are complete before the program ends, with status 0.
TEST_F(WindowModesTest, ExitDuringATaskEndsTheTaskAndItsFilesFirst) {
  ASSERT_EQ(MakePhotos(8, 60), "");
  const std::string photos = folder_ + "/photos";
  LoopbackClient client;
  std::unique_ptr<ProgramRun> run = StartListening(&client);
  ASSERT_TRUE(run);
  // The File menu opens first, so that the exit is one click away once
  // matching runs; its last item is "Exit Program".
  const Window main_window = MainWindow();
  ASSERT_EQ(Xdotool({"mousemove", "--window", std::to_string(main_window), "15", "10", "click", "1"}), 0);
  XWindowAttributes menu = {};
  ASSERT_TRUE(WaitForPopupMenu(&menu)) << run->Output();
  ASSERT_NO_FATAL_FAILURE(StartMatching(&client, run.get()));
  ASSERT_EQ(Xdotool({"mousemove", std::to_string(menu.x + 40), std::to_string(menu.y + menu.height - 10), "click",
                     "1"}),
            0);

  EXPECT_EQ(run->Wait(), 0) << run->Output();
  client.ReadUntilClosed();
  const char kClosing[] = "Compute Missing Pairwise Matching, aborted\r\nTotally ";
  EXPECT_NE(client.log.find(kClosing), std::string::npos) << client.log;
  const std::string output = run->Output();
  EXPECT_NE(output.find(kClosing), std::string::npos) << output;
  EXPECT_GT(ReadableMatchRecords(photos), 0);
}

// No process holds the fifo open for reading (the stand-in pmvs2 holds its
// pause fifo so); waits with a deadline.
bool FifoReadersGone(const std::string& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0 && errno == ENXIO) return true;
    if (writer >= 0) close(writer);
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The toolbar's stop button and the window's close while Reconstruct Dense
// waits for pmvs2 (the stand-in holds at its pause): pmvs2 ends at once, the
// run says it was stopped and loads nothing of the stopped cluster.
TEST_F(WindowModesTest, StopOrCloseDuringDenseEndsTheRunningDenseProgram) {
  ASSERT_EQ(MakePhotos(10, 90), "");
  std::string made;
  ASSERT_EQ(korv_test::RunProgram({KORV_PROGRAM, "sfm", folder_ + "/photos/", folder_ + "/model.nvm"},
                                  server_->Environment(), &made, 600),
            0)
      << made;
  const std::string pause = folder_ + "/pause";
  ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
  for (const bool close_window : {false, true}) {
    SCOPED_TRACE(close_window ? "closing the window" : "the stop button");
    fs::remove_all(folder_ + "/model.nvm.cmvs");
    std::vector<std::string> env = server_->Environment();
    env.push_back("KORV_PMVS_PAUSE=" + pause);
    const int port = LoopbackClient::FreePort();
    std::unique_ptr<ProgramRun> run(
        new ProgramRun({KORV_PROGRAM, "listen+log", std::to_string(port)}, env, folder_));
    ASSERT_TRUE(run->WaitForOwnLog()) << run->Output();
    LoopbackClient client;
    ASSERT_TRUE(Connect(&client, port, run.get())) << client.LastStep() << "\n" << run->Output();
    ASSERT_TRUE(client.Command("33045 model.nvm")) << run->Output();
    const Window main = MainWindow();
    ASSERT_TRUE(client.SendLine("33471 model.nvm")) << client.LastStep();
    // The stand-in says so on the program's own output.
    ASSERT_TRUE(korv_test::WaitUntil("pmvs2 to pause",
                                     [&] { return run->Output().find("pmvs2: paused") != std::string::npos; },
                                     [&] { return run->Output(); }));
    if (close_window) {
      CloseWindow(main);
    } else {
      // What the stop button runs: the window's own message for a command.
      XEvent event = {};
      event.xclient.type = ClientMessage;
      event.xclient.window = main;
      event.xclient.message_type = None;
      event.xclient.format = 32;
      event.xclient.data.l[0] = 1000;
      event.xclient.data.l[1] = 32978;
      XSendEvent(display_, main, False, NoEventMask, &event);
      XFlush(display_);
    }
    const bool gone = FifoReadersGone(pause);
    EXPECT_TRUE(gone) << "pmvs2 ran on";
    if (!gone) {
      const int writer = open(pause.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        EXPECT_EQ(write(writer, "x", 1), 1);
        close(writer);
      }
    }
    // The command gets its reply once its task has ended.
    EXPECT_TRUE(client.ReadReply()) << client.LastStep() << "\n" << client.log;
    for (const char* line : {"pmvs2 was stopped\r\n", "Dense reconstruction canceled\r\n", ", aborted\r\n"}) {
      EXPECT_NE(client.log.find(line), std::string::npos) << line << "\n" << client.log;
    }
    EXPECT_EQ(client.log.find("seconds were used by PMVS"), std::string::npos) << client.log;
    EXPECT_FALSE(fs::exists(folder_ + "/model.nvm.cmvs/00/models/option-0000.ply"));
    if (close_window) {
      EXPECT_EQ(run->Wait(), 0) << run->Output();
    } else {
      EndProgram(&client, run.get(), main);
    }
  }
}

}  // namespace
