#include "modelio/BatchOptions.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace {

int Has(const std::string& word, const char* option) { return word.find(option) != std::string::npos; }

// Reads an integer as "%d" would, but saturates instead of overflowing.
// Returns the character after it, or null when there is no number.
const char* ReadInt(const char* p, int* value) {
  char* end = nullptr;
  const long v = strtol(p, &end, 10);
  if (end == p) return nullptr;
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
    ReadInt(w.c_str() + block_at + 6, &n);
    o.block_skip = n < 0 ? -n : 0;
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
      const char* p = ReadInt(o.user_data.c_str() + 1, &o.sequence_range);
      if (p && *p == ',') ReadInt(p + 1, &o.sequence_step);
    } else {
      o.matching = BatchOptions::kMatchPairList;
    }
  } else if (Has(w, "+nomatch")) {
    o.matching = BatchOptions::kMatchNone;
  } else {
    o.matching = BatchOptions::kMatchAll;
  }

  const size_t k_at = w.find("+k=");
  if (k_at != std::string::npos) {
    o.calibration_text = w.substr(k_at + 1);
    // Read as "%f,%f,..." reads it: stops at the first number that is missing.
    const char* p = o.calibration_text.c_str() + 2;
    for (int i = 0; i < 5; ++i) {
      if (i > 0) {
        if (*p != ',') break;
        ++p;
      }
      double value = 0;
      int used = 0;
      if (sscanf(p, "%lf%n", &value, &used) != 1) break;
      o.calibration[o.calibration_count++] = value;
      p += used;
    }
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
}

int CheckBatchOptions(const BatchOptions& options) {
  if (options.input_kind == BatchOptions::kInputEmpty) {
    GlobalTasks::GlobalPrintFormated("ERROR: No input was given\r\n");
    return 0;
  }
  const BatchOptions::OneShot one_shot = options.one_shot;
  if ((one_shot == BatchOptions::kExportP || one_shot == BatchOptions::kExportF ||
       one_shot == BatchOptions::kCom) &&
      options.output.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s needs an output file\r\n", OneShotName(one_shot));
    return 0;
  }
  return 1;
}
