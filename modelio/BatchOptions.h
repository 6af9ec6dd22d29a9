#ifndef KORV_MODELIO_BATCHOPTIONS_H_
#define KORV_MODELIO_BATCHOPTIONS_H_

#include <string>
#include <vector>

// What one run of the sfm batch pipeline is asked to do: the option word
// (the mode word "sfm" with its "+" options glued on), the paths, and every
// decision the pipeline takes from them before it touches the workspace.
//
// Options are case-sensitive substrings found anywhere in the option word,
// so "+exportp" also holds "+exp"; the fields below already carry the result
// of testing them in the pipeline's order, so a user of this object never
// searches the word again.
struct BatchOptions {
  enum InputKind {
    kInputEmpty,   // no input path: the run does nothing
    kInputFolder,  // ends in '/' or '\': its .jpg files
    kInputModel,   // extension "nvm", any letter case
    kInputOther,   // image list, Bundler file or single photo
  };
  // The first of these options present runs alone and ends the run.
  enum OneShot { kOneShotNone, kUpdateP, kExportP, kExportF, kExp, kCom, kPTest };
  enum Matching {
    kMatchBlock,     // "+block": blocked matching of all photos
    kMatchImport,    // "+import" with a user-data path
    kMatchPairList,  // "+pairs" with a pair-list file
    kMatchSequence,  // "+pairs" with "@range,step"
    kMatchNone,      // "+nomatch"
    kMatchAll,       // every missing pair
  };
  enum Sparse {
    kSparseResume,  // model input with "+resume": grow the models
    kSparseAdd,     // model input with "+add": harvest more points
    kSparseFull,    // early save, then a full reconstruction
  };
  enum Dense { kDenseNone, kDensePMVS, kDenseCMVS, kDenseCMP };

  std::string option_word;
  std::string input;
  std::string output;     // as given; may be empty
  std::string user_data;  // as given; may be empty

  InputKind input_kind = kInputEmpty;
  // The input path cut after its last '\', else its last '/'; a folder
  // input is its own folder.
  std::string input_folder;
  // The model file the run saves to (".nvm" completed, or derived from the
  // input when no output was given). The one-shot options write to `output`
  // unchanged instead.
  std::string output_model;

  int preemptive = 0;  // "+subset"
  int statistics = 0;  // "+stat"
  int block = 0;       // "+block"
  int block_skip = 0;  // blocks skipped: -N for "+block-N", else 0
  int load_nvm = 0;    // "+loadnvm" (meaningful on a model input only)
  int load_only = 0;   // model input with "+loadnvm": straight to the dense stage
  int skip_export = 0; // load_only with "-export" and "+pmvs": reuse the export
  int resume = 0;      // "+resume"
  int fixcam = 0;      // "+fixcam"
  int add = 0;         // "+add"
  int merge = 0;       // "+merge"
  int shared = 0;      // "+shared"
  int sort = 0;        // "+sort"
  int gcp = 0;         // "+gcp"
  int skip_sfm = 0;    // "+skipsfm"

  OneShot one_shot = kOneShotNone;
  Matching matching = kMatchAll;
  int sequence_range = 0;  // kMatchSequence: preset 10
  int sequence_step = 0;   // kMatchSequence: preset 0
  Sparse sparse = kSparseFull;
  Dense dense = kDenseNone;

  // "+k=": the option word from the letter k on, as the workspace's
  // calibration command reads it, and the up to five numbers it holds
  // (fx, cx, fy, cy, r), read up to the first character that does not fit.
  std::string calibration_text;
  int calibration_count = 0;
  double calibration[5] = {0, 0, 0, 0, 0};
  std::string calibration_word;  // "+k=..." as it stands, for messages

  // "%s.txt" and "%s.gcp" formed from the input path.
  std::string resume_list;
  std::string gcp_file;

  // One "WARNING: " line ("\r\n" included) for each word of the option
  // word that is no option, and for each option value that cannot be read
  // whole; the run goes on as the decisions above say.
  std::vector<std::string> warnings;
  // One "ERROR: " line for each option value that no run can use (a number
  // out of range); the run is refused before any work.
  std::vector<std::string> errors;
};

// Fills `options` from the four arguments of a run (null counts as empty).
// Pure text work: touches no file and no global state.
void ParseBatchOptions(const char* option_word, const char* input, const char* output,
                       const char* user_data, BatchOptions* options);

// 1 when the extension found in the last four characters of the path is
// "nvm" in any letter case.
int IsModelFileName(const char* path);

// Refuses runs that cannot do what they ask, with an "ERROR: " line each:
// no input, the list and export options without a file to write, and a
// "+k=" calibration that no camera could use. Returns 1 when the run may go
// ahead.
int CheckBatchOptions(const BatchOptions& options);

// An output a run may write: no folder (also "." and ".." and a name ending
// in a separator, whatever is there) and nothing that is there but is no
// regular file. `what` names the output in the "ERROR: " line. Without
// `written_as_named` the run writes another name formed from it (".nvm"
// added), so only the name itself is judged. 1 when fine.
int CheckOutputName(const char* path, const char* what, int written_as_named = 1);

#endif  // KORV_MODELIO_BATCHOPTIONS_H_
