/*
 * Drives window tasks through TaskThread::TaskBody and TaskRunner against a FakeTaskWindow that
 * records what the tasks ask of it: held keys, status lines, layouts, view switches and posted
 * messages. Most tests build a TaskStart with CollectTaskStart and run its body on the test
 * thread. The others go through StartWindowTask on a TaskRunner with a FakeGuiThread, to check
 * that only one task runs at a time and that a refused start leaves the running task's window and
 * the temp-path text alone. The fixture silences the global log for each test and clears the
 * current task window afterwards. LoggedTask lifts the silence only while a LogRecorder captures
 * one task's lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/LibZerkSolver.h"
#include "engine/NViewMatcher.h"
#include "engine/tests/LogRecorder.h"
#include "engine/tests/SfmScene.h"
#include "engine/tests/StillSolver.h"
#include "foundation/BasicImage.h"
#include "foundation/FeatureDetectHook.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/RandomDraws.h"
#include "gui/TaskThread.h"
#include "gui/logic/TaskRunner.h"
#include "gui/logic/tests/FakeGuiThread.h"
#include "matching/TwoViewMatcher.h"
#include "modelio/tests/ModelFileScene.h"
#include "views/GLContext.h"
#include "views/RegisterView.h"
#include "views/math/DrawSink.h"

namespace {

// A window without a display: its own workspace (no GL context, as in batch
// runs), the dialog buffer, and a record of what the tasks asked of it.
class FakeTaskWindow : public TaskWindow {
 public:
  // CTRL is never reported held here; the resume test sets ctrl on the TaskStart instead.
  int IsCtrlHeld() override { return 0; }
  // Records the task that was open when SHIFT was asked ("" for none).
  int IsShiftHeld() override {
    shift_asked_in.push_back(GlobalTasks::__TaskName);
    return shift;
  }
  // Locked because in the runner tests a task thread appends here while the test thread reads
  // StatusLines.
  void SetStatusbarMSG(const char* text, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    status.push_back(text);
  }
  NViewMatcher* Workspace() override { return &workspace; }
  std::string FileName() override { return file_name; }
  int ViewMode() override { return view_mode; }
  // Both corners are filled whatever the count, at (1,1) and (20,20); the rectangle test expects
  // "19x19 at (1, 1)" from them, 20 - 1 on each side.
  int CapturedPoints(float corners[2][2]) override {
    corners[0][0] = corners[0][1] = 1;
    corners[1][0] = corners[1][1] = 20;
    return captured;
  }
  void UpdateCommandUI() override { ++ui_updates; }
  void SetThumLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid, const std::vector<int>& separators,
                     int mode) override {
    layout_photos = photos;
    layout_grid = grid;
    layout_separators = separators;
    layout_mode = mode;
  }
  // Tag 0 keeps view switches in the same ordered list as posts, so the order between the two
  // kinds can be checked.
  void PaintViewSwitch(int mode, int flag) override { calls.push_back({0, mode, flag}); }
  void PostMessage(unsigned message, unsigned value) override { calls.push_back({1, int(message), int(value)}); }

  // Returns a copy taken under the lock, so the caller can read it while a task thread may still
  // append.
  std::vector<std::string> StatusLines() {
    std::lock_guard<std::mutex> lock(mutex);
    return status;
  }

  NViewMatcher workspace;
  std::string file_name;
  int shift = 0;
  std::vector<std::string> shift_asked_in;
  int view_mode = 0, captured = 0;
  // Atomic because a task thread may bump it while the test reads it.
  std::atomic<int> ui_updates{0};
  std::mutex mutex;
  std::vector<std::string> status;
  std::vector<BasicImage*> layout_photos;
  Points<int> layout_grid;
  // Starts non-empty so the forest test's empty check proves SetThumLayout was called and handed
  // no separators.
  std::vector<int> layout_separators{-9};
  int layout_mode = 0;
  // In order: {0, mode, flag} view switches and {1, message, value} posts.
  std::vector<std::vector<int>> calls;
};

// Runs the task body synchronously on the caller's thread, with no runner, and returns its outcome
// code such as kTaskSucceeded.
int RunOnThisThread(unsigned id, FakeTaskWindow& window) {
  return TaskThread::TaskBody(CollectTaskStart(id, &window));
}

class WindowTasks : public testing::Test {
 protected:
  // Silence keeps the tasks' log lines out of the test output; LoggedTask and the resume test lift
  // it only while recording.
  void SetUp() override { GlobalTasks::__bSilent = 1; }
  void TearDown() override {
    GlobalTasks::__bSilent = 0;
    // Clears the global pointer so a window that lived on a test's stack is not left referenced by
    // the next test.
    TaskThread::__CurrentTaskWin = nullptr;
  }
};

// The task's log, printed as a window's task prints it.
std::string LoggedTask(const TaskStart& start) {
  // The recorder hears lines only while silence is off, so silence is lifted around this one task
  // and restored for the rest of the test.
  GlobalTasks::__bSilent = 0;
  korv_test::LogRecorder recorder;
  TaskThread::TaskBody(start);
  GlobalTasks::__bSilent = 1;
  return recorder.text();
}

TEST_F(WindowTasks, LoadThenSaveRoundTripsAModelFile) {
  // Builds a model over the three photo slots and saves it; the two tasks below must load it into
  // a fresh window and write back an identical file.
  korv_test::PhotoWorkspace scene(3);
  korv_test::BuildModel(scene.ws, scene.ws.model_list[0], scene.slots, 12);
  scene.ws.GetModeldImageMask();
  const std::string original = scene.Path("original.nvm"), copy = scene.Path("copy.nvm");
  // SaveNVMatch reports success as 1.
  ASSERT_EQ(scene.ws.SaveNVMatch(original.c_str(), 0), 1);

  FakeTaskWindow window;
  window.file_name = original;
  // Loading puts all three cameras in the window's workspace and refreshes the command UI exactly
  // once.
  EXPECT_EQ(RunOnThisThread(33045, window), kTaskSucceeded);
  EXPECT_EQ(window.workspace.model_list[0]->camera_count(), 3);
  EXPECT_EQ(window.ui_updates.load(), 1);
  window.file_name = copy;
  EXPECT_EQ(RunOnThisThread(33044, window), kTaskSucceeded);
  // Byte-for-byte equality of the two files shows the load and the save lose nothing between them.
  EXPECT_EQ(korv_test::ReadFile(copy), korv_test::ReadFile(original));
  // The task body's last status line, checked after the save.
  EXPECT_EQ(window.StatusLines().back(), "Work thread terminated!");
}

// SHIFT pressed once the task is under way still counts: each task that
// uses it asks when it gets there, not when it starts.
TEST_F(WindowTasks, ShiftIsReadWhenTheTaskReachesItsStep) {
  struct Case {
    unsigned id;
    const char* title;
  };
  // Each title is the task name that GlobalTasks::__TaskName holds during the step that asks for
  // SHIFT.
  const Case cases[] = {{33061, "Compute Bundle Adjustment"},
                        {33065, "Compute remaining photos"},
                        {33531, "Compute Constrained Bundle Adjustment"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FakeTaskWindow window;
    const TaskStart start = CollectTaskStart(c.id, &window);
    // SHIFT is set only after CollectTaskStart has run, so it counts only if the task asks for it
    // during its step.
    window.shift = 1;
    const std::string log = LoggedTask(start);
    // Exactly one ask per id, made inside the named task.
    EXPECT_EQ(window.shift_asked_in, std::vector<std::string>{c.title});
    // The bundle adjustment runs with the common calibration SHIFT asks for.
    EXPECT_EQ(log.find("Enable common calibration temporarily") != std::string::npos, c.id == 33061) << log;
  }
}

TEST_F(WindowTasks, TwoViewUpdatesPutTheThresholdBack) {
  FakeTaskWindow window;
  // The tasks may change this global while they run; it is saved so the test leaves it as it found
  // it.
  const int saved = GlobalConfig::param_twoview_accept_worst;
  // For each of 0, 1 and 3, both tasks must leave the threshold exactly as it was set before they
  // ran.
  for (int found : {0, 1, 3}) {
    GlobalConfig::param_twoview_accept_worst = found;
    RunOnThisThread(33023, window);
    EXPECT_EQ(GlobalConfig::param_twoview_accept_worst, found);
    RunOnThisThread(33046, window);
    EXPECT_EQ(GlobalConfig::param_twoview_accept_worst, found);
  }
  GlobalConfig::param_twoview_accept_worst = saved;
}

int rectangle_calls = 0;
// Stands in the describe hook's place: it counts calls and returns the running count.
int CountRectangle(Points<unsigned char>&, FeatureData&, int) { return ++rectangle_calls; }

// Without a rectangle in the photo view the task does nothing, and says why
// before its closing line.
TEST_F(WindowTasks, RectangleSiftNeedsTwoPointsInThePhotoView) {
  korv_test::PhotoFolder photos;
  FakeTaskWindow window;
  window.workspace.match_records_off = 1;
  // The hook is swapped for the counter and restored at the end, so no real feature extraction
  // runs.
  auto saved = FeatureDetectHook::DescribeRECT;
  FeatureDetectHook::DescribeRECT = CountRectangle;
  rectangle_calls = 0;
  struct Case {
    bool photo;
    int captured, view_mode, calls;
    const char* said;
  };
  // Shared by the zero-point and one-point cases: both fall short of the two points the task
  // needs.
  const char kNeeds[] = "ERROR: Get Rectangle SIFT takes a rectangle of two points captured in the photo view";
  // Cases run in order on one window. The first has no photo, later ones add p0 once and reuse it,
  // and only the last, with two points in view mode 0, reaches the describer.
  const Case cases[] = {
      {false, 2, 0, 0, "ERROR: there is no current photo to extract a rectangle's features in\r\n"},
      {true, 0, 0, 0, kNeeds},
      {true, 1, 0, 0, kNeeds},
      {true, 2, 4, 0, "ERROR: Get Rectangle SIFT works in the photo view"},
      {true, 2, 0, 1, "The feature of the rectangle 19x19 at (1, 1) of p0:\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.captured << " points, mode " << c.view_mode);
    // Adds the photo only once, the first time a case needs one.
    if (c.photo && window.workspace.GetValidImageNum() == 0) {
      const std::string jpg = photos.MakePhoto("p0", 10);
      window.workspace.current_image = window.workspace.AddNewImage(jpg.c_str(), photos.Path("p0.sift").c_str(), 0);
      ASSERT_GE(window.workspace.current_image, 0);
    }
    window.captured = c.captured;
    window.view_mode = c.view_mode;
    const std::string log = LoggedTask(CollectTaskStart(33393, &window));
    EXPECT_EQ(rectangle_calls, c.calls);
    const size_t said = log.find(c.said);
    EXPECT_NE(said, std::string::npos) << log;
    // Each reason must come before the task's closing line, not after it.
    EXPECT_LT(said, log.find("Extract SIFT for a rectangle, finished")) << log;
  }
  FeatureDetectHook::DescribeRECT = saved;
}

// The one-photo resume (CTRL) finishes: it names the photo it added, or
// says why it added none. Only a stop of the user's makes it "aborted".
TEST_F(WindowTasks, ResumingOnePhotoSaysWhichOrWhyNone) {
  struct Case {
    const char* name;
    const char* first_run_break;  // null: no first run; "": a whole run
    const char* stop_on;          // a line on which the user stops the resume
    int outcome, added;
    const char* said;
    const char* closing;
  };
  // The prefix of every no-photo error; the stopped case checks that it is absent.
  const char kNone[] = "ERROR: Reconstruct Resume (+CTRL) added no photo: ";
  // Breaking the first run on its "#5: [" line leaves a model the resume can add one photo to
  // (added 1). A whole first run leaves none to add, and no first run leaves no model at all.
  const Case cases[] = {
      {"no model", nullptr, nullptr, kTaskFailed, 0,
       "ERROR: Reconstruct Resume (+CTRL) added no photo: there is no reconstructed model to add one to", "finished"},
      {"a model of five", "#5: [", nullptr, kTaskSucceeded, 1, "Reconstruct Resume (+CTRL): v", "finished"},
      {"every photo in it", "", nullptr, kTaskFailed, 0,
       "ERROR: Reconstruct Resume (+CTRL) added no photo: every photo is in a model already", "finished"},
      {"stopped", "#5: [", "sees", kTaskAborted, -1, nullptr, "aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskWindow window;
    korv_test::StillSolver still;
    LibZerkSolver still_library{"libzrk_not_installed.so"};
    // Both the GPU and the CPU solver slots point at the test's StillSolver, which the workspace
    // reaches through zrk_library.
    still_library.solver_gpu = still_library.solver_cpu = &still;
    NViewMatcher& ws = window.workspace;
    ws.zrk_library = &still_library;
    korv_test::SfmScene scene;
    scene.cameras = 6;
    scene.noise = 0;
    // Seeded so that the scene and the reconstruction come out the same on every run.
    RandomDraws::SeedAll(7);
    GlobalTasks::__bSilent = 0;  // the recorder hears the lines
    {
      // Scene building and the first run log into a recorder of their own, so their lines never
      // reach the resume's log.
      korv_test::LogRecorder quiet;
      scene.Build(ws);
      if (c.first_run_break) {
        // An empty break string lets the first run go to its end.
        if (c.first_run_break[0]) quiet.BreakOn(c.first_run_break);
        ws.RunFullReconstruction();
      }
    }
    // Cameras in the first model before the resume, the base for the added count.
    const int before = ws.model_list[0]->camera_count();
    korv_test::LogRecorder log;
    if (c.stop_on) log.BreakOn(c.stop_on);
    TaskStart start = CollectTaskStart(33065, &window);
    // The resume's CTRL comes from the TaskStart, since FakeTaskWindow never reports it held.
    start.ctrl = 1;
    EXPECT_EQ(TaskThread::TaskBody(start), c.outcome) << log.text();
    GlobalTasks::__bSilent = 1;
    // added is -1 only for the stopped case, whose camera count is not checked.
    if (c.added >= 0) {
      EXPECT_EQ(ws.model_list[0]->camera_count(), before + c.added) << log.text();
    }
    // Every case ends with the task's closing line, either "finished" or "aborted".
    EXPECT_TRUE(log.Has(std::string("Compute remaining photos, ") + c.closing)) << log.text();
    if (c.said) {
      EXPECT_TRUE(log.Has(c.said)) << log.text();
    } else {
      EXPECT_FALSE(log.Has(kNone)) << log.text();
    }
  }
}

// A path of `count` photos in slots 0.. (the first two fill the placeholder
// slots), each pair of neighbours linked.
void BuildPathForest(NViewMatcher& ws, int count) {
  ws.param_pair_inlier_num_min = 15;
  ws.top_match_count = 0;
  // Photos without pixels, named p0, p1 and so on.
  for (int p = 0; p < count; ++p) ws.AddNullImage(("p" + std::to_string(p)).c_str(), 1000);
  // The pair matrix must cover every slot before pairs are set in it.
  ws.EnsurePairMatrixSize(ws.image_count());
  for (int k = 0; k + 1 < count; ++k) {
    // Only neighbours k and k+1 get a pair, so the links form one path; each gets a distinct NF,
    // 100 for the first, 99 for the next.
    TwoViewMatcher*& pair = ws.pair_matrix.at(k, k + 1);
    if (!pair) pair = new TwoViewMatcher(*ws.image_list[k], *ws.image_list[k + 1]);
    pair->NF = 100 - k;
  }
  // Every photo gets the same 640x480 size, set on its PhotoINFO base.
  for (BasicImage* photo : ws.image_list) {
    photo->PhotoINFO::width = 640;
    photo->PhotoINFO::height = 480;
  }
}

TEST_F(WindowTasks, SpanningForestLayoutIsHandedToTheViewAndShownFitted) {
  FakeTaskWindow window;
  BuildPathForest(window.workspace, 4);
  EXPECT_EQ(RunOnThisThread(34000, window), kTaskSucceeded);
  EXPECT_EQ(window.layout_photos, window.workspace.image_list);
  // For a path of four photos, the layout is a single row holding photos 0 to 3 in order, with no
  // separators and mode 1.
  ASSERT_EQ(window.layout_grid.height, 1);
  EXPECT_EQ(std::vector<int>(window.layout_grid[0], window.layout_grid[0] + window.layout_grid.width),
            (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(window.layout_separators.empty());
  EXPECT_EQ(window.layout_mode, 1);
  // The task switches the view to mode 1 first and only then posts message 1000 with value 32805.
  EXPECT_EQ(window.calls, (std::vector<std::vector<int>>{{0, 1, 0}, {1, 1000, 32805}}));
}

// The window's image view behind the task: the layout is swapped in under
// the view's context lock.
class ViewTaskWindow : public FakeTaskWindow {
 public:
  void SetThumLayout(const std::vector<BasicImage*>& photos, const Points<int>& grid,
                     const std::vector<int>& separators, int mode) override {
    // Hands the layout to the real RegisterView instead of recording it, so the race test
    // exercises the view's own locking.
    view.SetThumLayout(photos, grid, separators, mode);
  }
  // Declared before view, so the context exists when view is built with its address.
  GLContext context{0};
  RegisterView view{&context};
};

class CountingPhotos : public PhotoDrawPort {
 public:
  // Counts thumbnails drawn; all other drawing is ignored.
  void Thumbnail(BasicImage&, DrawSink&, int, int, int) override { ++thumbs; }
  void Image(BasicImage&, DrawSink&) override {}
  void Features(BasicImage&, DrawSink&) override {}
  long thumbs = 0;
};

// The layout task run 30 times while another thread paints mode 1 frames
// and this one moves the pointer over the grid: run under the sanitizers.
TEST_F(WindowTasks, ForestLayoutTaskRacesNeitherPaintNorPointer) {
  ViewTaskWindow window;
  BuildPathForest(window.workspace, 6);
  // Set once the task thread's 30 runs end; the paint loop and the pointer loop both stop on it.
  std::atomic<bool> done{false};
  std::thread task([&] {
    for (int k = 0; k < 30; ++k) EXPECT_EQ(RunOnThisThread(34000, window), kTaskSucceeded);
    done = true;
  });
  CountingPhotos drawn;
  std::thread paint([&] {
    while (!done) {
      {
        // Paints under the same context mutex that the view's layout swap takes.
        std::lock_guard<decltype(window.context.mutex)> frame(window.context.mutex);
        window.view.FollowWorkspace(window.workspace);
        DrawRecorder sink;
        window.view.PaintThumbnails(sink, drawn);
      }
      std::this_thread::yield();
    }
  });
  for (int k = 0; !done; ++k) {
    std::string status;
    // Walks the pointer over a 1600x192 area in uneven steps while the layout keeps changing.
    window.view.UpdateHover(k * 37 % 1600, k % 192, &status);
    // Highlights cycle through the six photo slots.
    window.view.SetHighlights(k % 6, -1);
  }
  task.join();
  paint.join();
  // After the runs, the view ends up holding the forest layout, six columns wide.
  EXPECT_EQ(window.view.ListKind(), 2);
  EXPECT_EQ(window.view.LayoutCopy().columns(), 6);
}

TEST_F(WindowTasks, AnIdWithoutWorkLeavesTheLockFree) {
  korv_test::FakeGuiThread gui;
  // The runner calls TaskThread::TaskBody on its own thread and uses the fake GUI thread for
  // posts.
  TaskRunner runner(TaskThread::TaskBody, &gui);
  FakeTaskWindow window;
  // A nonzero generation means the start was accepted.
  const uint64_t generation = TaskThread::StartWindowTask(runner, 34008, &window);
  ASSERT_NE(generation, 0u);
  runner.WaitForTaskEnd(generation);
  // A new task can be taken again and the global task thread is cleared, so the lock was released
  // after the end.
  EXPECT_EQ(GlobalTasks::GlobalTestNewTask(), 1);
  EXPECT_EQ(GlobalTasks::__TaskThread, pthread_t(0));
  // The window stays the current task window after its task ends.
  EXPECT_EQ(TaskThread::__CurrentTaskWin, &window);
  EXPECT_FALSE(runner.Running());
}

TEST_F(WindowTasks, RefusedStartLeavesWindowAndTimeTextAlone) {
  korv_test::FakeGuiThread gui;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TaskRunner runner(
      [&](const TaskStart& start) {
        // Every body waits on the shared future, so the first task is still running when the
        // second start is tried.
        released.wait();
        return TaskThread::TaskBody(start);
      },
      &gui);
  FakeTaskWindow first, second;
  const uint64_t generation = TaskThread::StartWindowTask(runner, 33013, &first);
  ASSERT_NE(generation, 0u);
  // Text written after the first start; the refused start must leave it as it is, where an
  // accepted start writes its "Thread started at" line.
  snprintf(GlobalUtil::szTempPath, sizeof(GlobalUtil::szTempPath), "%s", "user data");
  EXPECT_EQ(TaskThread::StartWindowTask(runner, 33041, &second), 0u);
  // The refusal reaches only the second window, as one status line.
  EXPECT_EQ(second.StatusLines(), std::vector<std::string>{"Cannot have more than one task thread"});
  EXPECT_EQ(TaskThread::__CurrentTaskWin, &first);
  EXPECT_STREQ(GlobalUtil::szTempPath, "user data");
  // Lets the first task finish before the runner and the windows go out of scope.
  release.set_value();
  runner.WaitForTaskEnd(generation);
  GlobalUtil::szTempPath[0] = 0;
}

// Two threads start a task at the same moment, 500 times: each time exactly
// one task runs and the other start is refused without a trace.
TEST_F(WindowTasks, OfTwoSimultaneousStartsExactlyOneRuns) {
  korv_test::FakeGuiThread gui;
  // live counts bodies running at once; most_live keeps its peak, which must stay 1.
  std::atomic<int> live{0}, most_live{0}, bodies{0};
  // Replaced each round before the starts, so each round's body waits on that round's promise.
  std::shared_future<void> released;
  TaskRunner runner(
      [&](const TaskStart& start) {
        const int now = ++live;
        if (now > most_live) most_live = now;
        ++bodies;
        released.wait();
        --live;
        return TaskThread::TaskBody(start);
      },
      &gui);
  FakeTaskWindow windows[2];
  for (int round = 0; round < 500; ++round) {
    std::promise<void> round_release;
    released = round_release.get_future().share();
    for (FakeTaskWindow& w : windows) {
      // Cleared under each window's lock, so the last round's lines do not count.
      std::lock_guard<std::mutex> lock(w.mutex);
      w.status.clear();
    }
    TaskThread::__CurrentTaskWin = nullptr;
    GlobalUtil::szTempPath[0] = 0;
    // The barrier releases both starters together, so the two starts race each other.
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 2);
    uint64_t generations[2] = {0, 0};
    std::thread starters[2];
    for (int k = 0; k < 2; ++k) {
      starters[k] = std::thread([&, k] {
        pthread_barrier_wait(&barrier);
        generations[k] = TaskThread::StartWindowTask(runner, 33013, &windows[k]);
      });
    }
    for (std::thread& t : starters) t.join();
    pthread_barrier_destroy(&barrier);
    // Exactly one of the two generations is nonzero.
    ASSERT_TRUE((generations[0] == 0) != (generations[1] == 0)) << round;
    const int winner = generations[0] ? 0 : 1;
    EXPECT_EQ(TaskThread::__CurrentTaskWin, &windows[winner]);
    EXPECT_EQ(windows[1 - winner].StatusLines(), std::vector<std::string>{"Cannot have more than one task thread"});
    // The accepted start writes its start time into the shared temp-path text.
    EXPECT_EQ(std::string(GlobalUtil::szTempPath).rfind("Thread started at ", 0), 0u);
    round_release.set_value();
    runner.WaitForTaskEnd(generations[winner]);
    EXPECT_EQ(windows[winner].StatusLines().back(), "Work thread terminated!");
  }
  EXPECT_EQ(bodies.load(), 500);
  EXPECT_EQ(most_live.load(), 1);
}

// The window's loads say what they loaded and what they kept: an image
// list of which some photos are missing or unreadable, a model file added
// to a workspace that holds another photo of one of its titles, and photos
// added beside such a photo.
TEST_F(WindowTasks, LoadsCountWhatTheyLoadedAndLeaveOutASecondPhotoOfOneTitle) {
  korv_test::PhotoWorkspace scene(3);
  korv_test::BuildModel(scene.ws, scene.ws.model_list[0], scene.slots, 12);
  scene.ws.GetModeldImageMask();
  const std::string model = scene.Path("m.nvm");
  ASSERT_EQ(scene.ws.SaveNVMatch(model.c_str(), 0), 1);
  // p3 is a photo that only the list names.
  scene.photos.MakePhoto("p3", 10);
  // Another photo titled p0: it would share p0.sift and p0.mat.
  {
    BitmapRGBI other;
    other.ResizeBitmap(64, 48, 24);
    // Fills the pixels with a repeating byte pattern, so that the saved JPEG is a readable photo.
    for (int k = 0; k < 64 * 48 * 3; ++k) other.pixels[k] = static_cast<unsigned char>((k * 3) & 0xff);
    ASSERT_TRUE(other.SaveJPEG(scene.Path("p0.JPG").c_str(), 90));
  }
  // Three files that are not readable photos.
  korv_test::WriteFile(scene.Path("bad1.jpg"), "not a photo");
  korv_test::WriteFile(scene.Path("bad2.jpg"), "");
  korv_test::WriteFile(scene.Path("bad3.jpg"), "\xff\xd8\xff");
  const std::string list = scene.Path("list.txt");
  // Eight names: four readable photos, one missing file and three unreadable ones, matching the
  // warning's counts.
  korv_test::WriteFile(list, "p0.jpg p1.jpg gone.jpg bad1.jpg p2.jpg bad2.jpg bad3.jpg p3.jpg\n");
  const std::string p0 = scene.Path("p0.jpg"), P0 = scene.Path("p0.JPG");
  // The tail of the warning given when two photos of one title would share p0.sift and p0.mat.
  const std::string same_files = ", already loaded, has the same feature file (" + scene.Path("p0") +
                                 ".sift) and match file (" + scene.Path("p0") + ".mat)\r\n";
  struct Case {
    unsigned id;
    std::string file;
    std::vector<std::string> photos;  // added first, and the list the add takes
    std::vector<std::string> lines;
    int valid;
  };
  // The list load keeps all eight as photos, though only four have pixels. The model load keeps
  // the pre-added p0.JPG and leaves out the model's p0.jpg. The add keeps the pre-added p0.jpg and
  // leaves out p0.JPG.
  const std::vector<Case> cases = {
      {33045, list, {},
       {"# images loaded:\t4\r\n",
        "WARNING: 4 of the 8 photos named by " + list + " are not loaded: 1 does not exist (first: " +
            scene.Path("gone.jpg") + ") and 3 cannot be read (first: " + scene.Path("bad1.jpg") +
            "); they are kept as empty photos, without pixels or features\r\n"},
       8},
      {33202, model, {P0},
       {"WARNING: " + p0 + " is left out, its camera kept without its photo: " + P0 + same_files}, 4},
      {33166, "", {p0},
       {"WARNING: " + P0 + " is left out: " + p0 + same_files}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FakeTaskWindow window;
    window.workspace.match_records_off = 1;
    if (!c.photos.empty()) {
      const std::string& first = c.photos[0];
      // Pre-adds the conflicting photo under p0.sift, so the task meets a photo of the same title
      // already loaded.
      window.workspace.AddNewImage(first.c_str(), (scene.Path("p0") + ".sift").c_str(), 1);
    }
    window.workspace.match_records_off = 0;
    window.file_name = c.file;
    TaskStart start = CollectTaskStart(c.id, &window);
    // The add task takes its photos from the TaskStart's file list, not from file_name.
    if (c.id == 33166) start.file_list = {P0, scene.Path("p1.jpg")};
    const std::string log = LoggedTask(start);
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(window.workspace.GetValidImageNum(), c.valid) << log;
  }
}

}  // namespace
