#include "modelio/BatchOptions.h"

#include <strings.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "engine/NViewMatchParam.h"

namespace {

int Has(const std::string& word, const char* option) { return word.find(option) != std::string::npos; }

// Reads an integer as "%d" would, but saturates instead of overflowing;
// `overflow` (when given) says whether it had to.
// Returns the character after it, or null when there is no number.
const char* ReadInt(const char* p, int* value, bool* overflow = nullptr) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(p, &end, 10);
  if (end == p) return nullptr;
  const bool out = errno == ERANGE || v < -INT_MAX || v > INT_MAX;
  if (overflow) *overflow = out;
  *value = v < -INT_MAX ? -INT_MAX : v > INT_MAX ? INT_MAX : int(v);
  return end;
}

const char* OneShotName(BatchOptions::OneShot one_shot) {
  switch (one_shot) {
    case BatchOptions::kExportP: return "+exportp";
    case BatchOptions::kExportF: return "+exportf";
    case BatchOptions::kCom: return "+com";
    default: return "";
  }
}

// Every option that begins with '+'; "-export" is the one other.
const char* const kOptionWords[] = {
    "+subset", "+stat",    "+block", "+loadnvm", "+resume", "+updatep", "+exportp", "+exportf", "+exp",
    "+com",    "+ptest",   "+import", "+pairs",  "+nomatch", "+skipsfm", "+k=",     "+fixcam",  "+add",
    "+merge",  "+shared",  "+sort",  "+pmvs",    "+cmvs",   "+cmp",     "+gcp",
};

// Reads up to five numbers as "%f,%f,%f,%f,%f" does: stops at the first
// one that is missing. Returns the characters used.
size_t ReadCalibration(const char* text, double values[5], int* count) {
  const char* p = text;
  *count = 0;
  for (int i = 0; i < 5; ++i) {
    const char* q = p;
    if (i > 0) {
      if (*q != ',') break;
      ++q;
    }
    double value = 0;
    int used = 0;
    if (sscanf(q, "%lf%n", &value, &used) != 1) break;
    values[(*count)++] = value;
    p = q + used;
  }
  return static_cast<size_t>(p - text);
}

// The calibration as the workspace will take it, within the bounds the
// workspace holds a shared calibration to.
int CalibrationUsable(const BatchOptions& o) {
  float k[5];
  return NViewMatchParam::ReadUsableCalibration(o.calibration_text.c_str(), k);
}

// One word of the option word: an option as it is, or a warning saying
// what the run makes of it.
void CheckOptionWord(const std::string& word, BatchOptions* o) {
  for (const char* option : kOptionWords) {
    if (word == option) return;
  }
  const std::string& whole = o->option_word;
  if (word.compare(0, 6, "+block") == 0) {
    // "%d" after "+block": only a negative number skips blocks.
    const std::string value = word.substr(6);
    char* end = nullptr;
    const long n = strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != 0 || n >= 0) {
      o->warnings.push_back("WARNING: " + word + " in " + whole + ": only -N after +block skips blocks; " +
                            std::to_string(o->block_skip) + " are skipped\r\n");
    }
    return;
  }
  if (word.compare(0, 3, "+k=") == 0) {
    double values[5];
    int count = 0;
    const size_t used = ReadCalibration(word.c_str() + 3, values, &count);
    if (3 + used < word.size()) {
      o->warnings.push_back("WARNING: " + word + " in " + whole + ": only \"" + word.substr(3, used) +
                            "\" is read as fx,cx,fy,cy,r\r\n");
    }
    return;
  }
  // Options count wherever their text stands, so a word that begins with
  // one still acts as it.
  const char* acting = nullptr;
  for (const char* option : kOptionWords) {
    if (word.compare(0, strlen(option), option) == 0 && (!acting || strlen(option) > strlen(acting))) acting = option;
  }
  const std::string what = acting ? std::string("; it is read as ") + acting : std::string(" and is ignored");
  o->warnings.push_back("WARNING: " + word + " in " + whole + " is no option" + what + "\r\n");
}

// Splits the option word after its mode word into words, each beginning
// at a '+', and checks every one. "-export" counts wherever it stands.
void CheckOptionWords(BatchOptions* o) {
  const std::string& w = o->option_word;
  size_t at = w.compare(0, 3, "sfm") == 0 ? 3 : 0;
  while (at < w.size()) {
    size_t end = w.find('+', at + 1);
    // A calibration number may hold a '+' of its own (1e+3).
    if (w.compare(at, 3, "+k=") == 0) {
      double values[5];
      int count = 0;
      const size_t used = at + 3 + ReadCalibration(w.c_str() + at + 3, values, &count);
      if (end != std::string::npos && end < used) end = w.find('+', used);
    }
    if (end == std::string::npos) end = w.size();
    std::string word = w.substr(at, end - at);
    at = end;
    if (word == "+") {
      o->warnings.push_back("WARNING: a + without an option in " + w + " is ignored\r\n");
      continue;
    }
    for (size_t x; (x = word.find("-export")) != std::string::npos;) word.erase(x, 7);
    if (word.compare(0, 3, "+k=") == 0 && o->calibration_word.empty()) o->calibration_word = word;
    if (!word.empty() && word != "+") CheckOptionWord(word, o);
  }
}

// "@range,step" read whole; "@" alone is the preset.
void CheckSequence(BatchOptions* o) {
  const char* text = o->user_data.c_str() + 1;
  if (*text == 0) return;
  char* end = nullptr;
  strtol(text, &end, 10);
  bool whole = end != text;
  if (whole && *end == ',') {
    const char* step = end + 1;
    strtol(step, &end, 10);
    whole = end != step;
  }
  if (whole && *end == 0) return;
  o->warnings.push_back("WARNING: +pairs: " + o->user_data + " is not @range,step; range " +
                        std::to_string(o->sequence_range) + " and step " + std::to_string(o->sequence_step) +
                        " are used\r\n");
}

}  // namespace

int IsModelFileName(const char* path) {
  const char* ext = GlobalUtil::GetFileEXT(path, 4);
  return ext != nullptr && strcasecmp(ext, "nvm") == 0;
}

void ParseBatchOptions(const char* option_word, const char* input, const char* output,
                       const char* user_data, BatchOptions* options) {
  BatchOptions& o = *options;
  o = BatchOptions();
  o.option_word = option_word ? option_word : "";
  o.input = input ? input : "";
  o.output = output ? output : "";
  o.user_data = user_data ? user_data : "";
  const std::string& w = o.option_word;

  o.preemptive = Has(w, "+subset");
  o.statistics = Has(w, "+stat");
  const size_t block_at = w.find("+block");
  o.block = block_at != std::string::npos;
  if (o.block) {
    // A negative number glued to "+block" counts blocks already done.
    int n = 0;
    bool overflow = false;
    const char* digits = w.c_str() + block_at + 6;
    const char* end = ReadInt(digits, &n, &overflow);
    o.block_skip = n < 0 ? -n : 0;
    if (overflow) {
      o.errors.push_back("ERROR: +block" + std::string(digits, end) + ": the number is out of range (-" +
                         std::to_string(INT_MAX) + " to " + std::to_string(INT_MAX) + ")\r\n");
    }
  }
  o.load_nvm = Has(w, "+loadnvm");
  o.resume = Has(w, "+resume");
  o.fixcam = Has(w, "+fixcam");
  o.add = Has(w, "+add");
  o.merge = Has(w, "+merge");
  o.shared = Has(w, "+shared");
  o.sort = Has(w, "+sort");
  o.gcp = Has(w, "+gcp");
  o.skip_sfm = Has(w, "+skipsfm");

  // Input kind and folder.
  const std::string& in = o.input;
  if (in.empty()) {
    o.input_kind = BatchOptions::kInputEmpty;
  } else if (in.back() == '/' || in.back() == '\\') {
    o.input_kind = BatchOptions::kInputFolder;
    o.input_folder = in;
  } else {
    o.input_kind = IsModelFileName(in.c_str()) ? BatchOptions::kInputModel : BatchOptions::kInputOther;
    size_t sep = in.rfind('\\');
    if (sep == std::string::npos) sep = in.rfind('/');
    if (sep != std::string::npos) o.input_folder = in.substr(0, sep + 1);
  }
  const int model_input = o.input_kind == BatchOptions::kInputModel;
  o.load_only = model_input && o.load_nvm;
  o.skip_export = o.load_only && Has(w, "-export") && Has(w, "+pmvs");
  o.resume_list = in + ".txt";
  o.gcp_file = in + ".gcp";

  // The model file name; relative names count from the start-up folder.
  if (!o.output.empty()) {
    o.output_model = IsModelFileName(o.output.c_str()) ? o.output : o.output + ".nvm";
  } else if (model_input) {
    o.output_model = in;
  } else {
    o.output_model = o.input_folder + "kvrn.nvm";
  }

  // "+exportp" and "+exportf" hold "+exp": test the longer words first.
  if (Has(w, "+updatep")) {
    o.one_shot = BatchOptions::kUpdateP;
  } else if (Has(w, "+exportp")) {
    o.one_shot = BatchOptions::kExportP;
  } else if (Has(w, "+exportf")) {
    o.one_shot = BatchOptions::kExportF;
  } else if (Has(w, "+exp")) {
    o.one_shot = BatchOptions::kExp;
  } else if (Has(w, "+com")) {
    o.one_shot = BatchOptions::kCom;
  } else if (Has(w, "+ptest")) {
    o.one_shot = BatchOptions::kPTest;
  }

  const int has_user_data = !o.user_data.empty();
  if (o.block) {
    o.matching = BatchOptions::kMatchBlock;
  } else if (Has(w, "+import") && has_user_data) {
    o.matching = BatchOptions::kMatchImport;
  } else if (Has(w, "+pairs") && has_user_data) {
    if (o.user_data[0] == '@') {
      o.matching = BatchOptions::kMatchSequence;
      o.sequence_range = 10;
      o.sequence_step = 0;
      // As "%d,%d": either number may be missing and keep its preset.
      bool range_over = false, step_over = false;
      const char* p = ReadInt(o.user_data.c_str() + 1, &o.sequence_range, &range_over);
      if (p && *p == ',') ReadInt(p + 1, &o.sequence_step, &step_over);
      // A range below 1 is no sequence at all and a negative step no step.
      const std::string limit = std::to_string(INT_MAX) + ")";
      if (range_over || o.sequence_range < 1)
        o.errors.push_back("ERROR: +pairs " + o.user_data + ": the range is out of range (1 to " + limit + "\r\n");
      if (step_over || o.sequence_step < 0)
        o.errors.push_back("ERROR: +pairs " + o.user_data + ": the step is out of range (0 to " + limit + "\r\n");
    } else {
      o.matching = BatchOptions::kMatchPairList;
    }
  } else if (Has(w, "+nomatch")) {
    o.matching = BatchOptions::kMatchNone;
  } else {
    o.matching = BatchOptions::kMatchAll;
  }
  // Without their file these two match as a plain run does.
  if (o.matching == BatchOptions::kMatchAll && o.one_shot == BatchOptions::kOneShotNone && !o.load_only) {
    if (Has(w, "+import"))
      o.warnings.push_back("WARNING: +import without a match file (no user_data_path was named): every missing "
                           "pair is matched\r\n");
    if (Has(w, "+pairs"))
      o.warnings.push_back("WARNING: +pairs without a pair list (no user_data_path was named): every missing pair "
                           "is matched\r\n");
  }

  const size_t k_at = w.find("+k=");
  if (k_at != std::string::npos) {
    o.calibration_text = w.substr(k_at + 1);
    ReadCalibration(o.calibration_text.c_str() + 2, o.calibration, &o.calibration_count);
  }

  if (model_input && o.resume) {
    o.sparse = BatchOptions::kSparseResume;
  } else if (model_input && o.add) {
    o.sparse = BatchOptions::kSparseAdd;
  } else {
    o.sparse = BatchOptions::kSparseFull;
  }

  if (Has(w, "+pmvs")) {
    o.dense = BatchOptions::kDensePMVS;
  } else if (Has(w, "+cmvs")) {
    o.dense = BatchOptions::kDenseCMVS;
  } else if (Has(w, "+cmp")) {
    o.dense = BatchOptions::kDenseCMP;
  }

  CheckOptionWords(&o);
  if (o.matching == BatchOptions::kMatchSequence) CheckSequence(&o);
}

int CheckOutputName(const char* path, const char* what, int written_as_named) {
  if (path == nullptr || path[0] == 0) return 1;
  const std::string name = path;
  const size_t cut = name.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  struct stat info;
  // What stands at a name the run only takes a stem from is no concern.
  const bool there = written_as_named && stat(path, &info) == 0;
  if (last.empty() || last == "." || last == ".." || (there && S_ISDIR(info.st_mode))) {
    GlobalTasks::GlobalPrintFormated("ERROR: The %s %s names a folder; name a file in it\r\n", what, path);
    return 0;
  }
  if (there && !S_ISREG(info.st_mode)) {
    GlobalTasks::GlobalPrintFormated("ERROR: The %s %s is no regular file\r\n", what, path);
    return 0;
  }
  // Found before the work, not at the save after it.
  if (last.size() > NAME_MAX) {
    GlobalTasks::GlobalPrintFormated("ERROR: The %s %s cannot be written (%s)\r\n", what, path,
                                     GlobalUtil::ErrorText(ENAMETOOLONG).c_str());
    return 0;
  }
  return 1;
}

int CheckBatchOptions(const BatchOptions& options) {
  if (options.input_kind == BatchOptions::kInputEmpty) {
    GlobalTasks::GlobalPrintFormated("ERROR: No input was given\r\n");
    return 0;
  }
  for (const std::string& error : options.errors) GlobalTasks::GlobalPrintSTR(error.c_str());
  if (!options.errors.empty()) return 0;
  // The one-shot options write the output as named; a run saves the model
  // file, which adds ".nvm" to an output named otherwise.
  const int saves_model = options.one_shot == BatchOptions::kOneShotNone;
  if (!CheckOutputName(options.output.c_str(), "output", !saves_model)) return 0;
  if (saves_model &&
      !CheckOutputName(options.output_model.c_str(), options.output.empty() ? "model file" : "output"))
    return 0;
  const BatchOptions::OneShot one_shot = options.one_shot;
  if ((one_shot == BatchOptions::kExportP || one_shot == BatchOptions::kExportF ||
       one_shot == BatchOptions::kCom) &&
      options.output.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s needs an output file\r\n", OneShotName(one_shot));
    return 0;
  }
  if (!options.calibration_text.empty() && !CalibrationUsable(options)) {
    const std::string& word = options.calibration_word.empty() ? options.calibration_text : options.calibration_word;
    GlobalTasks::GlobalPrintFormated("ERROR: %s in %s is no usable calibration: give fx,cx,fy,cy[,r] with fx, cx, "
                                     "fy and cy above 0 and at most %.0f, and |r| at most %.0f\r\n",
                                     word.c_str(), options.option_word.c_str(),
                                     double(NViewMatchParam::kLargestCalibrationPixels),
                                     double(NViewMatchParam::kLargestRadialDistortion));
    return 0;
  }
  return 1;
}
