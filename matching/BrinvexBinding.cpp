/*
 * Loads the detector library at run time and builds one process-wide binding, g_brinvex, that
 * makes, self-tests and releases a detector, a matcher, or a remote object serving both roles.
 * get_brinvex and get_matcher create their object on first use: they load the library, make a
 * private context when one is needed, apply option words, run a self-test, and release whatever
 * fails. In mode -1, get_remote_combo supplies one remote object for both roles. The GlobalUtil
 * switches at the end change the mode, words, limits and memory cap, releasing objects so that the
 * next getter call makes them again with the new settings.
 */
#include "matching/BrinvexBinding.h"

#include <dlfcn.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

DynamicBrinvex g_brinvex;
// Until something sets it, NewContext yields null, so the getters find no GL context and take
// their no-GL route.
BrinvexContext* (*DynamicBrinvex::__CreateContext)() = nullptr;

namespace {

const unsigned kLuminance = 0x1909;     // GL_LUMINANCE
const unsigned kUnsignedByte = 0x1401;  // GL_UNSIGNED_BYTE
// Upper bound on the words taken from the combined option text; SplitBrinvexWords drops any beyond
// it.
const int kMaxWords = 100;

// What a conforming detector's descriptor of the self-test keypoint weighs.
const float kTestWeights[128] = {
    1,  0,  0,   0,   0,   0,   0,  2,   3,   0,   0,   0,   0,   4,   28,  30,  0,  0,   0,  0,   2,   30,
    28, 5,  0,   0,   0,   0,   1,  2,   0,   0,   34,  1,   0,   0,   0,   0,   0,  13,  154, 22, 3,   7,
    22, 48, 115, 154, 23,  6,   3,  25,  154, 154, 116, 50,  0,   0,   0,   1,   26, 10,  0,  0,   36,  12,
    0,  0,  0,   0,   0,   1,   154, 154, 105, 50, 23,  7,   4,   28,  24,  46,  104, 154, 154, 26,  4,  7,
    0,  0,  0,   9,   26,  1,   0,  0,   1,   2,   0,   0,   0,   0,   0,   0,   2,  25,  21,  4,  0,   0,
    0,  0,  0,   4,   21,  26,  3,  0,   0,   0,   0,   0,   0,   1,   1,   0,   0,   0};

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void CopyParam(char* out, const char* text) {
  // At most 255 characters are copied, so out must hold 256; a null text gives an empty string.
  snprintf(out, 256, "%.255s", text ? text : "");
}

BrinvexContext* NewContext() {
  return DynamicBrinvex::__CreateContext ? DynamicBrinvex::__CreateContext() : nullptr;
}

void DeleteContext(BrinvexContext*& context) {
  delete context;
  context = nullptr;
}

// A missing or unusable context is replaced by a new private one.
void EnsureContext(BrinvexContext*& context) {
  if (context && !context->IsUsable()) DeleteContext(context);
  if (context == nullptr) context = NewContext();
}

void DestroyDetector(Brinvex*& detector, BrinvexContext* context) {
  if (detector == nullptr) return;
  // With a null context the scope does nothing, and Destroy runs on whatever context is current.
  BrinvexContextScope scope(context);
  detector->Destroy();
  detector = nullptr;
}

void DestroyMatcher(BrinvexMatch*& matcher, BrinvexContext* context) {
  if (matcher == nullptr) return;
  BrinvexContextScope scope(context);
  matcher->Destroy();
  matcher = nullptr;
}

}  // namespace

// ------------------------------------------------------------ context scope

BrinvexContextScope::BrinvexContextScope(BrinvexContext* context) : held_(nullptr) {
  if (context == nullptr) return;
  // Already current: nothing is locked and held_ stays null, so Leave does nothing and the context
  // stays with whoever made it current.
  if (context->HasGLContext() && context->IsCurrent()) return;
  // A context without GL is still locked, so its users take turns; only one with GL is made
  // current.
  context->Lock();
  if (context->HasGLContext()) context->MakeCurrent();
  // held_ records what Leave must undo: DoneCurrent first, then Unlock.
  held_ = context;
}

void BrinvexContextScope::Leave() {
  // A second call finds held_ null and returns.
  if (held_ == nullptr) return;
  if (held_->HasGLContext()) held_->DoneCurrent();
  held_->Unlock();
  held_ = nullptr;
}

// ------------------------------------------------------------- word splitter

bool ReadRemoteServer(const char* setting, std::string* server, int* port) {
  // Reads a setting such as "host 7777": the first word, up to 1023 characters, is the server and
  // the number after it is the port.
  char name[1024];
  int used = 0;
  // %n records how far the first word and its leading blanks reach, so strtol starts right after
  // the name.
  if (setting == nullptr || sscanf(setting, "%1023s%n", name, &used) != 1) return false;
  char* end = nullptr;
  errno = 0;
  const long value = strtol(setting + used, &end, 10);
  // The port must be a whole number from 1 to 65535; "box 0" or "box" alone returns false and
  // leaves server and port untouched.
  if (end == setting + used || errno == ERANGE || value < 1 || value > 65535) return false;
  *server = name;
  *port = int(value);
  return true;
}

// Splits text in place into at most max words, writing NUL over separators and quotes; words point
// into text, so text must outlive them. For example, -fo -1 "a b" gives three words: -fo, -1 and a
// b.
int SplitBrinvexWords(char* text, char** words, int max) {
  int count = 0;
  char* p = text;
  while (*p && count < max) {
    if (IsSeparator(*p)) {
      *p++ = 0;
      continue;
    }
    if (*p == '"') {
      *p++ = 0;
      if (*p == 0) break;  // a closing-less quote at the very end adds nothing
      words[count++] = p;
      char* close = strchr(p, '"');
      // A quote that is never closed keeps the rest of the text as its word.
      if (close == nullptr) break;
      *close = 0;
      p = close + 1;
    } else {
      words[count++] = p;
      while (*p && *p != ' ') ++p;
      if (*p) *p++ = 0;
    }
  }
  return count;
}

// --------------------------------------------------------------- the binding

DynamicBrinvex::DynamicBrinvex()
    : library(nullptr),
      remote(nullptr),
      detector(nullptr),
      matcher(nullptr),
      second_matcher(nullptr),
      detector_context(nullptr),
      matcher_context(nullptr),
      unsupported(0),
      library_state(0),
      mode(1),
      language(1),
      fmax(8192),
      detection_test(-1),
      param_string{},
      remote_reported(0),
      local_unsupported(0),
      matching_test(-1),
      memory_cap(0),
      words_held(0),
      held_words{},
      library_file("libbrinvex.so") {}

DynamicBrinvex::~DynamicBrinvex() {
  DeleteContext(detector_context);
  DeleteContext(matcher_context);
  close_library();
}

void DynamicBrinvex::close_library() {
  if (library) dlclose(library);
  library = nullptr;
  // With library_state back at 0, the next getter loads the library again.
  library_state = 0;
}

// Returns 1 when the library is loaded and 0 otherwise, and sets library_state to match.
int DynamicBrinvex::load_brinvex_lib() {
  // Kept mapped after dlclose: its worker threads and static destructors
  // would otherwise run into unmapped code at process exit.
  library = dlopen(library_file, RTLD_LAZY | RTLD_NODELETE);
  if (library == nullptr) {
    // The CUDA run-time is held open only while the copy in the program folder is loaded, then
    // closed.
    void* cuda = dlopen("/usr/local/cuda/lib64/libcudart.so", RTLD_LAZY);
    // The copy in the program folder is tried with or without CUDA: a
    // library that needs no CUDA run-time is still found there when the
    // plain name is not on the search path.
    std::string path = std::string(GlobalUtil::szWorkPath) + library_file;
    library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NODELETE);
    if (cuda) dlclose(cuda);
  }
  if (library == nullptr) GlobalTasks::GlobalPrintFormated("ERROR: unable to load  libbrinvex.so\r\n");
  library_state = library ? 1 : 0;
  return library_state;
}

void* DynamicBrinvex::find_function(const char* name) {
  return library ? dlsym(library, name) : nullptr;
}

// Makes the remote object once and reuses it afterwards. It takes the matcher role, and the
// detector role as well unless a detector already exists.
RemoteBrinvex* DynamicBrinvex::get_remote_combo() {
  if (remote) return remote;
  if (library_state == 0) load_brinvex_lib();
  auto create = reinterpret_cast<CreateRemoteBrinvexFn>(find_function("CreateRemoteBrinvex"));
  std::string server;
  int port = 0;
  // Unless the words name a valid server and port pair, no remote object is tried.
  const bool named = ReadRemoteServer(param_string, &server, &port);
  if (create && named) {
    remote = create(port, server.c_str());
    if (remote) {
      // A detector made here while the server could not be reached goes
      // on detecting: one setting, one kind of feature files.
      if (detector == nullptr) detector = remote;
      matcher = remote;
    }
  }
  // Detection and matching go on here without it: the user must hear why.
  if (remote == nullptr && remote_reported.exchange(1) == 0) {
    if (!named) {
      GlobalTasks::GlobalPrintFormated(
          "ERROR: the remote detector needs a server and a port (\"%s\"); features are detected and matched "
          "here\r\n",
          param_string);
    } else if (create == nullptr) {
      GlobalTasks::GlobalPrintFormated(
          "ERROR: no remote detector can be made: the detector library is not loaded or has no remote detection; "
          "features are detected and matched here\r\n");
    } else {
      GlobalTasks::GlobalPrintFormated(
          "ERROR: unable to reach the remote detector %s at port %d; features are detected and matched here\r\n",
          server.c_str(), port);
    }
  }
  // Both self-test results go back to unknown; a call that finds remote already made returns
  // before this point.
  detection_test = -1;
  matching_test = -1;
  return remote;
}

// Gives the detector its option words. In mode 3, or in remote mode, these are the user's words
// plus the device and memory-cap words; otherwise they are a fixed set.
void DynamicBrinvex::parse_brinvex_param() {
  if (detector == nullptr) return;
  // A detector standing in for an unreachable server gets the local
  // route's words: a photo must be detected as a local run detects it.
  const bool local_fallback = mode == -1 && detector != remote;
  if ((mode == -1 || mode == 3) && param_string[0] && !local_fallback) {
    // Holds a 255-character param_string, the longer 10-character suffix and the NUL.
    char text[266];
    snprintf(text, sizeof(text), "%s%s", param_string, memory_cap ? " -da -fmc" : " -da -nomc");
    char* words[kMaxWords];
    int count = SplitBrinvexWords(text, words, kMaxWords);
    if (count > 1) {
      // Remote mode skips the server and port. For example, "host 7777 -fo 0" becomes six words
      // with the suffix, and ApplyOptions gets the last four.
      if (mode == -1) detector->ApplyOptions(count > 2 ? count - 2 : 0, words + 2);
      else detector->ApplyOptions(count, words);
      return;
    }
  }
  // Eight of these words are always applied; the ninth, -cuda, only in mode 2. memory_cap swaps
  // -nomc for -fmc.
  char fixed[][8] = {"-v", "0", "-fo", "-1", "-da", "-tc2", "7680", "-nomc", "-cuda"};
  if (memory_cap) snprintf(fixed[7], sizeof(fixed[7]), "-fmc");
  char* words[9];
  for (int k = 0; k < 9; ++k) words[k] = fixed[k];
  detector->ApplyOptions(mode == 2 ? 9 : 8, words);
  if (mode < 1 && !local_fallback) mode = 1;
}

// Returns the ready detector, making it on first use or after its context became unusable. It
// returns null when the library, the create function or the object is missing, when an earlier
// failure was recorded, or when preparation or the self-test fails (the detector is then
// released).
Brinvex* DynamicBrinvex::get_brinvex() {
  if (detector) {
    if (detector_context == nullptr || detector_context->IsUsable()) return detector;
    // The window went away: the detector is made again on a new context.
    detector->Destroy();
    detector = nullptr;
    DeleteContext(detector_context);
  }
  // Without its server, remote mode detects here with the local route's
  // detector: the outside program finds other features, and a feature
  // file that changes loses every match record of its photo.
  const bool local = mode != -1 || get_remote_combo() == nullptr;
  if (local) {
    if (library_state == 0) load_brinvex_lib();
    // Remote mode keeps a failure flag of its own, because entering remote mode sets unsupported
    // to 1.
    if (mode == -1 ? local_unsupported : unsupported) return nullptr;
    auto create = reinterpret_cast<CreateNewBrinvexFn>(find_function("CreateNewBrinvex"));
    if (create == nullptr) {
      GlobalTasks::GlobalPrintFormated("ERROR: unable to get function address\r\n");
      return nullptr;
    }
    detector = create(1);
    if (detector == nullptr) {
      GlobalTasks::GlobalPrintFormated("ERROR: unable to create Brinvex instance!\r\n");
      return nullptr;
    }
    EnsureContext(detector_context);
  }
  parse_brinvex_param();

  if (local) {
    // With no GL context to work in, the detector is told to use CUDA and the context is dropped,
    // so later scopes get null.
    if (detector_context == nullptr || !detector_context->HasGLContext()) {
      char cuda[] = "-cuda";
      char* words[1] = {cuda};
      detector->ApplyOptions(1, words);
      GlobalTasks::GlobalPrintFormated("Switch Brinvex to CUDA\r\n");
      DeleteContext(detector_context);
    }
  }
  bool failed;
  {
    BrinvexContextScope current(local ? detector_context : nullptr);
    int r = detector->PrepareGLContext();
    // Only a return of 2 counts as ready. The self-test runs only then; any other return records a
    // failure in the current route's flag.
    failed = r != 2;
    (mode == -1 && local ? local_unsupported : unsupported) = failed;
    detection_test = r == 2 ? test_brinvex(detector) : 0;
  }
  if (failed) {
    release_brinvex();
    GlobalTasks::GlobalPrintFormated("ERROR: brinvex doesn't work !!\r\n");
  } else if (detection_test == 0) {
    release_brinvex();
    GlobalTasks::GlobalPrintFormated("ERROR: brinvex failed the detection test!!\r\n");
  }
  return detector;
}

// Detects on a 256 x 256 black image holding a white rectangle (rows 80 to 150, columns 64 to
// 186). It returns 1 only when a keypoint near the expected place, scale and orientation has a
// weighted descriptor sum with kTestWeights above the threshold.
int DynamicBrinvex::test_brinvex(Brinvex* d) {
  std::vector<unsigned char> image(256 * 256, 0);
  for (int r = 80; r <= 150; ++r) memset(&image[r * 256 + 64], 255, 186 - 64 + 1);
  if (d->DetectInPixels(256, 256, image.data(), kLuminance, kUnsignedByte) == 0) return 0;
  int n = d->GetKeypointCount();
  if (n <= 0) return 0;
  std::vector<Brinvex::SiftKeypoint> keys;
  std::vector<float> descriptors;
  // When the keypoint count is too large to allocate, the test fails instead of throwing.
  try {
    keys.resize(n);
    descriptors.resize(size_t(n) * 128);
  } catch (const std::exception&) {
    return 0;
  }
  d->ReadKeypointsAndDescriptors(keys.data(), descriptors.data());
  // The search runs from the last keypoint, and the first one that passes ends it.
  for (int i = n - 1; i >= 0; --i) {
    const Brinvex::SiftKeypoint& k = keys[i];
    if (std::fabs(k.x - 124.27f) > 10 || std::fabs(k.y - 115.03f) > 10) continue;
    if (std::fabs(k.scale - 33.806f) > 5 || std::fabs(k.orientation - 1.587f) > 0.3f) continue;
    float sum = 0;
    for (int j = 0; j < 128; ++j) sum += kTestWeights[j] * descriptors[size_t(i) * 128 + j];
    if (sum > 460.8f) return 1;
  }
  return 0;
}

// Loads the same 512 random descriptors as both sets, so a working matcher pairs each descriptor
// with itself. Any pair of different indexes, no matches, or more than 512 matches fails the test.
int DynamicBrinvex::test_siftmatch(BrinvexMatch* m) {
  const int n = 512;
  std::vector<unsigned char> set(size_t(n) * 128);
  for (int i = 0; i < n; ++i) {
    int v[128];
    double sum = 0;
    for (int j = 0; j < 128; ++j) {
      v[j] = rand() % 1024;
      sum += double(v[j]) * v[j];
    }
    // Each descriptor is scaled to length 512 before clamping to 255. For example, a vector of 128
    // equal values gives 512 / sqrt(128) ≈ 45.25 each, stored as 45.
    double s = 512 / sqrt(sum);
    for (int j = 0; j < 128; ++j) {
      double b = v[j] * s;
      set[size_t(i) * 128 + j] = b > 255 ? 255 : static_cast<unsigned char>(b);
    }
  }
  m->LoadDescriptors(0, n, set.data(), -1);
  m->LoadDescriptors(1, n, set.data(), -1);
  std::vector<int> pairs(size_t(n) * 2);
  // pairs is viewed as n rows of two ints, the layout MatchLoaded fills.
  int (*out)[2] = reinterpret_cast<int(*)[2]>(pairs.data());
  int count = m->MatchLoaded(n, out, 1, 0.7f, 0.8f);
  if (count <= 0 || count > n) return 0;
  for (int i = 0; i < count; ++i) {
    if (out[i][0] != out[i][1]) return 0;
  }
  return 1;
}

// Supplies the matcher: the remote object in remote mode, otherwise a new local one sized by fmax.
// It returns null when the library is missing or unsupported is set.
BrinvexMatch* DynamicBrinvex::get_matchgpu_part() {
  if (mode == -1) {
    get_remote_combo();
    return remote;
  }
  if (library_state == 0 && load_brinvex_lib() == 0) return nullptr;
  if (unsupported) return nullptr;
  auto create = reinterpret_cast<CreateNewBrinvexMatchFn>(find_function("CreateNewBrinvexMatch"));
  return create ? create(fmax) : nullptr;
}

void DynamicBrinvex::destroy_remote() {
  // The detector role's Destroy deletes the whole object.
  static_cast<Brinvex*>(remote)->Destroy();
  // Both roles may point at the remote object, so each is cleared and neither is destroyed a
  // second time.
  if (detector == remote) detector = nullptr;
  if (matcher == remote) matcher = nullptr;
  remote = nullptr;
}

// Destroys everything and closes the library, so the next getter starts from scratch. remote goes
// first, so the destroy helpers then see null for its roles.
void DynamicBrinvex::release_all() {
  if (remote) destroy_remote();
  DestroyDetector(detector, detector_context);
  DestroyMatcher(matcher, matcher_context);
  DeleteContext(detector_context);
  DeleteContext(matcher_context);
  close_library();
}

BrinvexMatch* DynamicBrinvex::get_matcher() {
  // A language above 2 takes a path with no local context and no self-test. When PrepareContext
  // fails there, everything is released and language falls back to 1 for the path below.
  if (language > 2) {
    if (matcher) return matcher;
    if (mode == -1) {
      get_remote_combo();
      matcher = remote;
    } else {
      if (library_state == 0) load_brinvex_lib();
      auto create = reinterpret_cast<CreateNewBrinvexMatchFn>(find_function("CreateNewBrinvexMatch"));
      if (unsupported || create == nullptr) {
        matcher = nullptr;
        return nullptr;
      }
      matcher = create(fmax);
    }
    if (matcher == nullptr) return nullptr;
    matcher->SelectDevice(language);
    if (matcher->PrepareContext()) {
      matcher->SetFeatureLimit(fmax);
      unsupported = 0;
      matching_test = 1;
      return matcher;
    }
    release_all();
    language = 1;
    GlobalTasks::GlobalPrintFormated("CUDA not support or not compiled\r\n");
  }

  if (matcher) {
    // A matcher whose context is no longer usable is destroyed along with that context and made
    // again.
    if (matcher_context == nullptr || matcher_context->IsUsable()) return matcher;
    matcher->Destroy();
    matcher = nullptr;
    DeleteContext(matcher_context);
  }
  matcher = get_matchgpu_part();
  if (matcher == nullptr) return nullptr;

  if (mode != -1) {
    EnsureContext(matcher_context);
    // Only local matchers get a context; without a GL one they are switched to device 3, which the
    // message names CUDA.
    if (matcher_context == nullptr || !matcher_context->HasGLContext()) {
      matcher->SelectDevice(3);
      GlobalTasks::GlobalPrintFormated("Switch BrinvexMatch to CUDA\r\n");
      DeleteContext(matcher_context);
    }
  }
  BrinvexContextScope current(mode != -1 ? matcher_context : nullptr);
  int ready = matcher->PrepareContext();
  // unsupported follows this result, so a failed matcher also stops get_matchgpu_part and local
  // detector creation.
  unsupported = ready == 0;
  if (ready) {
    matcher->SetFeatureLimit(fmax);
    matching_test = test_siftmatch(matcher);
    if (matching_test == 0) GlobalTasks::GlobalPrintFormated("ERROR: brinvex failed the matching test!!\r\n");
  } else {
    // A failed remote object is destroyed in both roles; a local matcher only in the matcher role.
    if (remote) {
      destroy_remote();
    } else {
      matcher->Destroy();
      matcher = nullptr;
    }
    // The scope lets go of the context before it is deleted.
    current.Leave();
    DeleteContext(matcher_context);
    GlobalTasks::GlobalPrintFormated("OpenGL Context does not support BrinvexMatch!!\r\n");
    matching_test = 0;
  }
  return matcher;
}

// Releases the detector role only; when the remote object serves that role, destroying it ends its
// matcher role too.
void DynamicBrinvex::release_brinvex() {
  if (remote && detector == remote) {
    destroy_remote();
  } else {
    DestroyDetector(detector, detector_context);
  }
  DeleteContext(detector_context);
}

// Releases the matcher role; any remote object is destroyed, whichever roles it serves.
void DynamicBrinvex::release_matchgpu() {
  if (remote) {
    destroy_remote();
  } else {
    DestroyMatcher(matcher, matcher_context);
  }
  DeleteContext(matcher_context);
}

// Returns 1 in remote mode, which uses no local context. Otherwise it returns whether a usable
// context exists, making one when it is missing or unusable.
int DynamicBrinvex::create_gl_context(BrinvexContext*& context) {
  if (mode == -1) return 1;
  EnsureContext(context);
  return context ? context->IsUsable() : 0;
}

// ------------------------------------------------------------------ switches

void GlobalUtil::SetModeBrinvex(int new_mode, const char* params) {
  DynamicBrinvex& b = g_brinvex;
  // -2 releases only the detector; held words then apply mode 3 again, so a detector made later
  // starts with them.
  if (new_mode == -2) {
    b.release_brinvex();
    // A detector made again later in the run still gets the held words.
    if (b.words_held) SetModeBrinvex(3, b.held_words);
    return;
  }
  // While words are held, every other mode request becomes mode 3 with those words.
  if (b.words_held) {
    // The workspace applies nv.ini's mode when it is made, after the
    // program handed over the words the user asked for.
    new_mode = 3;
    params = b.held_words;
  }
  // Remote mode releases everything made so far. Setting unsupported blocks local matcher
  // creation, while local_unsupported starts clear for the local fallback.
  if (new_mode == -1) {
    GlobalConfig::param_use_brinvex = -1;
    CopyParam(b.param_string, params ? params : GlobalConfig::param_use_brinvex_customize);
    b.remote_reported = 0;
    if (b.remote || b.detector || b.matcher) b.release_all();
    b.mode = -1;
    b.unsupported = 1;
    b.local_unsupported = 0;
    return;
  }
  if (new_mode >= 1 && gLocalDisplay) {
    GlobalConfig::param_use_brinvex = new_mode;
    char text[256];
    CopyParam(text, params ? params : (new_mode == 3 ? GlobalConfig::param_use_brinvex_customize : ""));
    // The same mode with the same words returns below without releasing anything.
    bool changed = strcmp(text, b.param_string) != 0;
    CopyParam(b.param_string, text);
    // Leaving remote mode ends what only remote mode had set; a local
    // failure found before it is found again by the next check.
    if (b.mode == -1) b.unsupported = 0;
    if (b.remote || b.mode == -1) {
      // With whatever was made here while the server was away.
      b.release_all();
    } else if (new_mode == b.mode && !changed) {
      return;
    } else if (b.detector == nullptr) {
      // the library and any matcher stay
    } else {
      b.release_all();
    }
    b.mode = new_mode;
    return;
  }
  // Mode 0, negative modes other than -1 and -2, or a missing local display end here.
  GlobalConfig::param_use_brinvex = 0;
  b.release_brinvex();
}

// Copies the current words into out, which must hold 256 characters, and returns the configured
// mode.
int GlobalUtil::GetModeBrinvex(char* out) {
  if (out) CopyParam(out, g_brinvex.param_string);
  return GlobalConfig::param_use_brinvex;
}

int GlobalUtil::SetMemoryCapModeBrinvex(int value) {
  int& cap = g_brinvex.memory_cap;
  // -1 toggles between 0 and 1, other negative values only read, and 0 or more sets the cap;
  // parse_brinvex_param treats the cap only as zero or nonzero.
  if (value == -1) cap = cap == 0 ? 1 : 0;
  else if (value >= 0) cap = value;
  return cap;
}

// Joins the words with a space after each, so {"-fo", "0"} gives "-fo 0 ". A live detector gets
// the words at once; otherwise mode 3 is set with them.
void GlobalUtil::ChangeParamBrinvex(int count, char** words) {
  DynamicBrinvex& b = g_brinvex;
  if (count <= 0 || words == nullptr) return;
  std::string joined;
  for (int i = 0; i < count; ++i) {
    if (words[i]) joined += std::string(words[i]) + " ";
  }
  if (b.detector) {
    // get_brinvex first makes the detector again if its context went away.
    Brinvex* detector = b.get_brinvex();
    if (detector) {
      BrinvexContextScope scope(b.detector_context);
      detector->ApplyOptions(count, words);
    }
  } else {
    // Cleared first, so SetModeBrinvex takes these words and not the old held ones.
    b.words_held = 0;
    SetModeBrinvex(3, joined.c_str());
  }
  // The words are held either way, so later mode changes keep them.
  CopyParam(b.held_words, joined.c_str());
  b.words_held = 1;
}

void GlobalUtil::SetMaxDimensionBrinvex(int n) {
  // The limit is stored only when a detector exists, and this call may make one.
  Brinvex* detector = g_brinvex.get_brinvex();
  if (detector == nullptr) return;
  GlobalConfig::param_brinvex_max_dim = n;
  detector->SetMaxImageDimension(n);
}

void GlobalUtil::SetSiftMatchFmax(int n) {
  DynamicBrinvex& b = g_brinvex;
  // A non-positive n is ignored, and with matching off only the setting is stored.
  if (n <= 0) return;
  GlobalConfig::param_siftmatch_fmax = n;
  if (GlobalConfig::param_use_brinvexmatch == 0) return;
  if (b.matcher == nullptr) {
    // Without a matcher, fmax is set before one is made, so creation uses it.
    b.fmax = n;
    b.get_matcher();
    return;
  }
  // A matcher whose window went away is made again first (with `fmax`).
  if (b.language <= 2) b.get_matcher();
  if (b.matcher) {
    BrinvexContextScope scope(b.mode == -1 ? nullptr : b.matcher_context);
    b.matcher->SetFeatureLimit(n);
  }
}

void GlobalUtil::AllocateSiftPyramid(int width, int height) {
  // Reserves the pyramid for a width x height image, making the detector first if needed.
  Brinvex* detector = g_brinvex.get_brinvex();
  if (detector == nullptr) return;
  BrinvexContextScope scope(g_brinvex.detector_context);
  detector->ReservePyramid(width, height);
}
