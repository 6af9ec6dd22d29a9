/*
 * Tests that KeyMap::Decide turns a keysym and a KeyContext into an ordered list of KeySteps.
 * Render flattens each list into one line, so every expectation reads as the sequence of actions
 * in order. Each case starts from a default context and changes only the fields it names. Other
 * tests check that NormalizeKeysym folds key variants, that GetKeyPressed counts modifiers, and
 * that KeyMap::Help lists exactly the keys that do something.
 */
#include "gui/logic/KeyMap.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// The steps as one readable line, e.g. "mode 15; show; repaint".
std::string Render(const std::vector<KeyStep>& steps) {
  // Steps are joined with "; ", and no separator goes before the first step. An empty list
  // therefore renders as "", which is how the cases that expect no action at all are written.
  std::string out;
  for (const KeyStep& s : steps) {
    if (!out.empty()) out += "; ";
    // The first argument is formatted once for every step, but only the ops that carry a number
    // append it. The second argument appears only in the delete-photo text.
    const std::string a = std::to_string(s.a);
    switch (s.op) {
      case KeyOp::kSetViewMode: out += "mode " + a; break;
      case KeyOp::kShow: out += "show"; break;
      case KeyOp::kRepaint: out += "repaint"; break;
      case KeyOp::kNotify: out += "notify"; break;
      case KeyOp::kUpdateCommandUI: out += "ui"; break;
      case KeyOp::kSetShowBoundingBox: out += "box " + a; break;
      case KeyOp::kSetShowFeatures: out += "features " + a; break;
      case KeyOp::kSetMatchStyle: out += "match style " + a; break;
      case KeyOp::kSetSiftStyle: out += "sift style " + a; break;
      case KeyOp::kSetPointStyle: out += "point style " + a; break;
      case KeyOp::kStartTask: out += "task " + a; break;
      case KeyOp::kCommandFile: out += "file " + a; break;
      case KeyOp::kViewCurrentCamera: out += "camera view"; break;
      // A status step shows its number, then its message, so "status 1 Get point location" carries
      // both.
      case KeyOp::kStatus: out += "status " + a + " " + s.text; break;
      // The log text is cut at its first '\r' so that line endings stay out of the expectations.
      // When there is no '\r', find returns npos and substr keeps the whole text.
      case KeyOp::kLog: out += "log " + s.text.substr(0, s.text.find('\r')); break;
      case KeyOp::kResetView: out += "reset view"; break;
      case KeyOp::kFitZoom: out += "fit"; break;
      case KeyOp::kShowCommandBox: out += "console"; break;
      case KeyOp::kViewPrev: out += "prev"; break;
      case KeyOp::kViewNext: out += "next"; break;
      case KeyOp::kNextModel: out += "next model"; break;
      case KeyOp::kPrevModel: out += "prev model"; break;
      case KeyOp::kMarkModelCameras: out += "mark cameras"; break;
      case KeyOp::kSetPreviousView: out += "previous"; break;
      case KeyOp::kResetImageList: out += "reset list"; break;
      case KeyOp::kStopAnimation: out += "stop animation"; break;
      case KeyOp::kStopPointPick: out += "stop point pick"; break;
      case KeyOp::kSignalPaintScene: out += "paint scene"; break;
      case KeyOp::kResetTransform: out += "reset transform"; break;
      // Both numbers are printed. For example, a single model in mode 4 renders as "delete photo 0
      // 1", and adding CTRL and SHIFT makes it "delete photo 1 0".
      case KeyOp::kDeletePhoto: out += "delete photo " + a + " " + std::to_string(s.b); break;
      case KeyOp::kDeleteDensePoints: out += "delete dense"; break;
      case KeyOp::kStartPick: out += "pick " + a; break;
      case KeyOp::kAnimate: out += "am " + s.text; break;
      case KeyOp::kRemoteDetectorDialog: out += "remote dialog"; break;
      case KeyOp::kLaunch: out += "launch " + s.text; break;
    }
  }
  return out;
}

// One row of expectations. name labels a failure, key is the keysym, state edits a default
// context, and steps is the expected rendering.
struct KeyCase {
  const char* name;
  int key;
  std::function<void(KeyContext&)> state;
  const char* steps;
};

// Every case gets a fresh KeyContext, so no field set by one case leaks into the next. A mismatch
// is reported under the case's name.
void ExpectSteps(const std::vector<KeyCase>& cases) {
  for (const KeyCase& k : cases) {
    KeyContext context;
    k.state(context);
    EXPECT_EQ(Render(KeyMap::Decide(k.key, context)), k.steps) << k.name;
  }
}

// Returns a default context with only the view mode set.
KeyContext Mode(int mode) {
  KeyContext c;
  c.view_mode = mode;
  return c;
}

TEST(KeyMap, EveryRowOfTheTable) {
  // mode(m) builds a state callable that captures m by value. This lets rows that need only a view
  // mode fit the same KeyCase shape as rows with custom lambdas.
  const auto mode = [](int m) { return [m](KeyContext& c) { c.view_mode = m; }; };
  // Rows that set no view_mode run in mode 0, as the names "T in 0" and "E in research 0" assume.
  // The two unknown-key rows show the finishing rule: mode 17 ends with show, and the other modes
  // end with repaint.
  const std::vector<KeyCase> cases = {
      {"digit in 16", '7', mode(16), "mode 15; show; repaint"},
      {"digit elsewhere", '7', mode(15), "repaint"},
      {"digit in 17 shows", '0', mode(17), "show"},
      {"A flips 0", 'A', mode(4), "box 1; notify; show; repaint"},
      {"A flips any other", 'A', [](KeyContext& c) { c.show_bounding_box = 7; }, "box 0; notify; show; repaint"},
      {"F", 'F', [](KeyContext& c) { c.show_features = 1; }, "features 0; notify; show; repaint"},
      {"S in 2", 'S', [](KeyContext& c) { c.view_mode = 2, c.match_style = 2; }, "match style 0; notify; show; repaint"},
      {"S elsewhere", 'S', [](KeyContext& c) { c.sift_style = 1; }, "sift style 2; notify; show; repaint"},
      {"O in 15", 'O', mode(15), "notify; show; repaint"},
      {"O elsewhere", 'O', mode(4), "repaint"},
      {"Q in 15", 'Q', mode(15), "mode 16; show; repaint"},
      {"T in 4 ends", 'T', [](KeyContext& c) { c.view_mode = 4, c.point_style = 3; }, "point style 0; repaint"},
      {"T in 0, two points", 'T', [](KeyContext& c) { c.capture_count = 2; }, "task 33393; repaint"},
      {"T in 0, one point", 'T', [](KeyContext& c) { c.capture_count = 1; }, "repaint"},
      {"T elsewhere", 'T', mode(17), "show"},
      {"V", 'V', mode(4), "camera view; repaint"},
      {"X without task", 'X', mode(0), "repaint"},
      {"X with task", 'X', [](KeyContext& c) { c.task_seconds = 12; },
       "status 0 Task running for 12 seconds; Press X to update timing.; repaint"},
      {"X while loading", 'X', [](KeyContext& c) { c.task_seconds = 3, c.loading_image = 5; },
       "status 0 Loading matching record of 5, 3 seconds; repaint"},
      {"Z", 'Z', mode(4), "reset view; fit; repaint"},
      {"backslash", '\\', mode(1), "show; notify; repaint"},
      {"backslash animating", '\\', [](KeyContext& c) { c.animation_state = 19; }, "repaint"},
      {"grave in 17", '`', mode(17), "file 33429; show"},
      {"grave elsewhere ends", '`', mode(4), "repaint"},
      {"E in 17 ends", 'E', mode(17), "show"},
      {"E in research 0", 'E', mode(0), "file 33385; repaint"},
      {"R in 14", 'R', mode(14), "file 33258; repaint"},
      {"U in 16", 'U', mode(16), "file 33391; repaint"},
      {"W in 1", 'W', mode(1), "file 33447; repaint"},
      {"I in 15", 'I', mode(15), "file 33396; repaint"},
      {"I elsewhere ends", 'I', mode(4), "repaint"},
      {"K", 'K', mode(4), "file 33418; repaint"},
      {"Y in 15", 'Y', mode(15), "file 33406; repaint"},
      {"Y elsewhere", 'Y', mode(4), "repaint"},
      {"Tab 4", kKeyTab, mode(4), "mode 5; show; ui; repaint"},
      {"Tab 5", kKeyTab, mode(5), "mode 4; show; ui; repaint"},
      {"Tab elsewhere", kKeyTab, mode(2), "repaint"},
      {"Tab animating", kKeyTab, [](KeyContext& c) { c.view_mode = 4, c.animation_state = 20; }, "repaint"},
      {"Return ends", kKeyReturn, mode(17), "console"},
      {"Left ends", kKeyLeft, mode(0), "prev; show"},
      {"Right ends", kKeyRight, mode(17), "next; show"},
      {"Up in 4", kKeyUp, mode(4), "next model; show; repaint"},
      {"Up in 16", kKeyUp, mode(16), "show; repaint"},
      {"Up in 1 all models", kKeyUp, mode(1), "next model; mark cameras; show; repaint"},
      {"Up in 1 single, auto grid", kKeyUp, [](KeyContext& c) { c.view_mode = 1, c.single_model = 1, c.list_kind = 1; },
       "next model; show; repaint"},
      {"Up in 1 single, own list", kKeyUp, [](KeyContext& c) { c.view_mode = 1, c.single_model = 1, c.list_kind = 2; },
       "next model; mark cameras; show; repaint"},
      {"Down in 5", kKeyDown, mode(5), "prev model; show; repaint"},
      {"Down in 0", kKeyDown, mode(0), "repaint"},
      {"Insert", kKeyInsert, mode(4), "mode 0; show; notify; repaint"},
      {"Insert animating", kKeyInsert, [](KeyContext& c) { c.view_mode = 4, c.animation_state = 19; }, "repaint"},
      {"F3 ends", kKeyF3, mode(4), "remote dialog"},
      {"F4", kKeyF4, mode(4), "am add; repaint"},
      {"F5", kKeyF5, mode(17), "am run; show"},
      {"F6", kKeyF6, mode(0), "am view 0; repaint"},
      {"F11 digits", kKeyF11, [](KeyContext& c) { c.photo_title = "12345_ab"; },
       "status 1 https://www.flickr.com/photo.gne?id=12345; launch https://www.flickr.com/photo.gne?id=12345; repaint"},
      {"F11 letter ends", kKeyF11, [](KeyContext& c) { c.photo_title = "a12345"; }, ""},
      {"unknown key", 'J', mode(4), "repaint"},
      {"unknown key in 17", 'J', mode(17), "show"},
  };
  ExpectSteps(cases);
}

// BackSpace branches on the list kind and previous view, on CTRL and SHIFT, and on animation.
// Escape picks one action, in order: stop the animation, then stop point picking, then reset a
// transform. Delete depends on the mode and the model scope and refuses while a task runs.
TEST(KeyMap, BackSpaceEscapeAndDeleteCases) {
  // "Escape animating" also sets point_pick_mode, which shows that stopping the animation takes
  // precedence over leaving point selection.
  const std::vector<KeyCase> cases = {
      {"own list from 13", kKeyBackSpace, [](KeyContext& c) { c.view_mode = 13, c.previous_view = 4, c.list_kind = 3; },
       "previous; repaint"},
      {"own list, previous 17", kKeyBackSpace,
       [](KeyContext& c) { c.view_mode = 13, c.previous_view = 17, c.list_kind = 3; }, "previous; show"},
      {"17 ends", kKeyBackSpace, [](KeyContext& c) { c.view_mode = 17; }, "show"},
      {"animating ends", kKeyBackSpace, [](KeyContext& c) { c.animation_state = 19; }, "repaint"},
      {"CTRL", kKeyBackSpace, [](KeyContext& c) { c.ctrl = 1; },
       "status 0 Computing scene graphs...; task 34000; show; notify; repaint"},
      {"SHIFT", kKeyBackSpace, [](KeyContext& c) { c.shift = 1; }, "mode 6; show; notify; repaint"},
      {"plain", kKeyBackSpace, [](KeyContext& c) { c.view_mode = 4; }, "reset list; mode 1; show; notify; repaint"},
      {"Escape animating", kKeyEscape, [](KeyContext& c) { c.animation_state = 20, c.point_pick_mode = 1; },
       "stop animation; log Animation stopped on ESCAPE; repaint"},
      {"Escape picking", kKeyEscape, [](KeyContext& c) { c.point_pick_mode = 3; },
       "stop point pick; paint scene; log Point selection mode quited on ESCAPE.; repaint"},
      {"Escape earth transform", kKeyEscape, [](KeyContext& c) { c.view_mode = 5, c.ecef_transform = 1; },
       "reset transform; repaint"},
      {"Escape earth transform, mode 0", kKeyEscape, [](KeyContext& c) { c.ecef_transform = 1; }, "repaint"},
      {"Escape nothing", kKeyEscape, [](KeyContext& c) { c.view_mode = 4; }, "repaint"},
      {"Delete 1", kKeyDelete, [](KeyContext& c) { c.view_mode = 1; }, "delete photo 1 0; repaint"},
      {"Delete 17", kKeyDelete, [](KeyContext& c) { c.view_mode = 17; }, "show"},
      {"Delete 5", kKeyDelete, [](KeyContext& c) { c.view_mode = 5; }, "delete dense; repaint"},
      {"Delete 4 single", kKeyDelete, [](KeyContext& c) { c.view_mode = 4, c.single_model = 1; },
       "delete photo 0 1; repaint"},
      {"Delete 4 single CTRL SHIFT", kKeyDelete,
       [](KeyContext& c) { c.view_mode = 4, c.single_model = 1, c.ctrl = c.shift = 1; }, "delete photo 1 0; repaint"},
      {"Delete 4 all models", kKeyDelete, [](KeyContext& c) { c.view_mode = 4; }, "repaint"},
      {"Delete 0", kKeyDelete, [](KeyContext& c) { c.view_mode = 0; }, "repaint"},
      {"Delete under a task", kKeyDelete, [](KeyContext& c) { c.view_mode = 1, c.task_running = 1; },
       "status 0 Cannot do this while running a task thread; repaint"},
  };
  ExpectSteps(cases);
}

// F1 and F2 choose a pick mode and status text that depend on the view mode and on single_model.
// An expected "" means the key yields no steps at all, not even a repaint.
TEST(KeyMap, SelectionKeysSetTheirPickModeAndText) {
  struct Case {
    int key, mode, single_model;
    const char* steps;
  };
  const Case cases[] = {
      {kKeyF1, 4, 0, "pick -2; status 1 Select cameras in a rectangle"},
      {kKeyF1, 5, 0, "pick -2; status 1 Select dense MVS points in a rectangle; log Select 3D points by dragging a rectangle"},
      {kKeyF1, 15, 0, "pick 1; status 1 Get point location"},
      {kKeyF1, 0, 0, ""},
      {kKeyF2, 0, 0, "pick 2; status 1 Get two points locations"},
      {kKeyF2, 15, 0, "pick 2; status 1 Get two points locations"},
      {kKeyF2, 4, 1, "pick -4; status 1 Find cameras that sees the selected visible points"},
      {kKeyF2, 4, 0, ""},
      {kKeyF2, 5, 0, "pick -2; status 1 Select dense MVS points in a rectangle"},
      {kKeyF2, 17, 0, "pick -4; status 1 Point selection"},
      {kKeyF2, 1, 0, ""},
  };
  for (const Case& k : cases) {
    // The key and mode are streamed on failure because these rows have no names.
    KeyContext c = Mode(k.mode);
    c.single_model = k.single_model;
    EXPECT_EQ(Render(KeyMap::Decide(k.key, c)), k.steps) << k.key << " in " << k.mode;
  }
  // A capture already under way, an animation or point picking: nothing.
  for (auto busy : std::vector<std::function<void(KeyContext&)>>{[](KeyContext& c) { c.pick_mode = 2; },
                                                                 [](KeyContext& c) { c.animation_state = 19; },
                                                                 [](KeyContext& c) { c.point_pick_mode = 1; }}) {
    // Mode 15 is used because F2 normally acts there. An empty result therefore proves that the
    // busy condition alone blocks it.
    KeyContext c = Mode(15);
    busy(c);
    EXPECT_TRUE(KeyMap::Decide(kKeyF2, c).empty());
  }
}

// Lower-case letters become upper case, '~' becomes '`', and a keypad Enter whose text is "\r"
// becomes kKeyReturn. Other keysyms pass through unchanged, and a null text is accepted.
TEST(KeyMap, SmallLettersTildeAndCarriageReturnAreMapped) {
  EXPECT_EQ(NormalizeKeysym('a', "a"), 'A');
  EXPECT_EQ(NormalizeKeysym('z', nullptr), 'Z');
  EXPECT_EQ(NormalizeKeysym('~', "~"), '`');
  EXPECT_EQ(NormalizeKeysym('A', "A"), 'A');
  EXPECT_EQ(NormalizeKeysym(65421, "\r"), kKeyReturn);  // keypad Enter
  EXPECT_EQ(NormalizeKeysym(kKeyF1, ""), kKeyF1);
  const KeyContext c = Mode(4);
  // Normalized keys give Decide the same steps as their upper-case or grave counterparts.
  EXPECT_EQ(Render(KeyMap::Decide(NormalizeKeysym('a', "a"), c)), "box 1; notify; show; repaint");
  EXPECT_EQ(Render(KeyMap::Decide(NormalizeKeysym('~', "~"), Mode(17))), "file 33429; show");
}

// Only the left Control and Shift count as modifiers. When the socket is running, its flags answer
// for the modifiers in place of the keymap.
TEST(KeyMap, OnlyLeftModifiersCountAndSocketFlagsStandForThem) {
  std::set<int> held = {kKeyControlRight, kKeyShiftRight};
  // The keymap reports 1 for each keysym in held. It captures held by reference, so reassigning
  // held later changes its answers.
  const auto keymap = [&held](int keysym) { return int(held.count(keysym)); };
  SocketKeys none;
  EXPECT_EQ(GetKeyPressed(kKeyControlLeft, none, keymap), 0);
  EXPECT_EQ(GetKeyPressed(kKeyShiftLeft, none, keymap), 0);
  // Right Control with BackSpace shows the thumbnails, not the scene graphs.
  KeyContext c = Mode(4);
  c.ctrl = GetKeyPressed(kKeyControlLeft, none, keymap);
  // The held right Control yields ctrl 0, so BackSpace takes the plain thumbnail path rather than
  // the CTRL scene-graph task.
  EXPECT_EQ(Render(KeyMap::Decide(kKeyBackSpace, c)), "reset list; mode 1; show; notify; repaint");

  held = {kKeyControlLeft};
  EXPECT_EQ(GetKeyPressed(kKeyControlLeft, none, keymap), 1);
  SocketKeys socket;
  socket.running = true;
  socket.shift = true;
  // With running set, Control comes from the socket flags, so the left Control held in the keymap
  // no longer counts.
  EXPECT_EQ(GetKeyPressed(kKeyControlLeft, socket, keymap), 0);
  EXPECT_EQ(GetKeyPressed(kKeyShiftLeft, socket, keymap), 1);
  // A non-modifier key is still read from the keymap while the socket is running.
  EXPECT_EQ(GetKeyPressed('A', socket, [](int k) { return k == 'A' ? 1 : 0; }), 1);
}

// The README's key table is KeyMap::Help: it must name every key that does
// something, and only those. Keysyms that reach the map are Latin-1 and the
// 0xff00 block; each is tried in every view mode, plainly and in a state
// where the conditional keys act.
TEST(KeyMap, TheHelpTableNamesExactlyTheKeysThatAct) {
  // Every key named by any row is collected. A false result from insert flags a key that appears
  // twice, even across rows.
  std::set<int> listed;
  for (const KeyHelp& row : KeyMap::Help()) {
    EXPECT_FALSE(row.keys.empty()) << row.name;
    for (int key : row.keys) EXPECT_TRUE(listed.insert(key).second) << row.name << ": " << key << " listed twice";
  }
  // For each mode from 0 to 17 there is a plain context and a busy one. The busy context sets the
  // conditions under which conditional keys act: a single model, two captures, task seconds, an
  // earth transform and a numeric photo title.
  std::vector<KeyContext> states;
  for (int mode = 0; mode <= 17; ++mode) {
    states.push_back(Mode(mode));
    KeyContext busy = Mode(mode);
    busy.single_model = 1;
    busy.capture_count = 2;
    busy.task_seconds = 3;
    busy.ecef_transform = 1;
    busy.photo_title = "42_house";
    states.push_back(busy);
  }
  std::vector<int> keys;
  for (int key = 0; key < 256; ++key) keys.push_back(key);
  // The 0xff00 block adds 256 keysyms to the 256 Latin-1 codes.
  for (int key = 0xff00; key <= 0xffff; ++key) keys.push_back(key);
  for (int key : keys) {
    bool acts = false;
    for (const KeyContext& c : states) {
      const std::vector<KeyStep> steps = KeyMap::Decide(key, c);
      // A lone finishing step (show in mode 17, repaint elsewhere) counts as doing nothing. A key
      // acts if any state yields more than that.
      const KeyOp finish = c.view_mode == 17 ? KeyOp::kShow : KeyOp::kRepaint;
      acts = acts || !(steps.empty() || (steps.size() == 1 && steps[0].op == finish));
    }
    // Both directions are checked: a key that acts must be listed, and a listed key must act.
    EXPECT_EQ(acts, listed.count(key) == 1)
        << "key " << key << (acts ? " acts but is not listed" : " is listed but does nothing") << " in KeyMap::Help";
  }
}

}  // namespace
