// Dense reconstruction runs with the outside programs cmvs, genOption and
// pmvs2, the dense points they give back (patch files, ordering, reload,
// deletion), and user-configured outside tools.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"
#include "foundation/GlobalConfig.h"
#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"

namespace {

std::string Format(const char* format, const char* text, int number) {
  char buffer[GlobalUtil::kPathMax + 64];
  std::snprintf(buffer, sizeof(buffer), format, text, number);
  return buffer;
}

// The program in the program folder when it is there, else its name for a
// search of PATH (which starts with the program folder).
std::string ProgramPath(const char* name) {
  const std::string local = std::string(GlobalUtil::szWorkPath) + name;
  return access(local.c_str(), X_OK) == 0 ? local : std::string(name);
}

// Runs a dense program from the program folder, without a shell; `line`
// logs it as a command line would read. The signal that ended it, if any,
// goes to end_signal.
int RunDenseProgram(std::vector<std::string> argv, int* end_signal, bool line = true) {
  std::string text;
  for (const std::string& word : argv) text += (text.empty() ? "" : " ") + word;
  if (line) GlobalTasks::GlobalPrintFormated("%s\r\n", text.c_str());
  argv[0] = ProgramPath(argv[0].c_str());
  GlobalUtil::SpawnIO io;
  io.work_dir = GlobalUtil::szWorkPath[0] ? GlobalUtil::szWorkPath : nullptr;
  io.end_signal = end_signal;
  return GlobalUtil::ExecuteSystemCommand(argv, io);
}

// A program ended by SIGINT was stopped by the user, and did not fail.
void ReportToolFailure(const char* program, int end_signal) {
  if (end_signal == SIGINT) GlobalTasks::__TerminateFlag = 1;
  if (GlobalTasks::__TerminateFlag) {
    GlobalTasks::GlobalPrintFormated("%s was stopped\r\n", program);
    return;
  }
  GlobalTasks::GlobalPrintFormated("ERROR: the above CMVS command failed!\r\n");
  GlobalTasks::GlobalPrintFormated("Check that cmvs, genOption and pmvs2 are in the program folder %s or on PATH, "
                                   "and read their messages above.\r\n",
                                   GlobalUtil::szWorkPath);
}

// A word for a line of a shell script: as it is when the shell takes it so,
// else in single quotes.
std::string ShellWord(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word)
    if (!(isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%=", c))) plain = false;
  if (plain) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Option file names of a pmvs.sh: the last word of each line that names
// one, from its "option" on. The folder before it may hold that word too,
// and a name that leaves the folder is not taken.
std::vector<std::string> ReadOptionNames(const std::string& path) {
  std::vector<std::string> lines, names;
  GlobalUtil::LoadStringList(path.c_str(), lines, "option");
  for (std::string& line : lines) {
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    const size_t start = line.find_last_of(" \t");
    std::string word = start == std::string::npos ? line : line.substr(start + 1);
    const size_t at = word.find("option");
    if (at == std::string::npos) continue;
    word = word.substr(at);
    if (word.find('/') != std::string::npos || word.find('\\') != std::string::npos) {
      GlobalTasks::GlobalPrintFormated("WARNING: option file name %s ignored\r\n", word.c_str());
      continue;
    }
    names.push_back(word);
  }
  return names;
}

// The model-file names put into one word of a tool's command, in one
// left-to-right pass, so that a name holding "%s" is never replaced again.
// The rules look at the whole template: with "%s.%d." in it "%s.%d" is the
// model's own base; with "%s.ply" in it every other "%s" is too; else with
// "%s." in it "%s" is the model file's base; else "%s" stays.
std::string Substitute(const std::string& word, bool numbered, bool ply, bool dotted, const std::string& base,
                       const std::string& model_base) {
  std::string out;
  for (size_t k = 0; k < word.size();) {
    if (numbered && word.compare(k, 5, "%s.%d") == 0) {
      out += model_base;
      k += 5;
    } else if (word.compare(k, 2, "%s") == 0 && (ply || dotted)) {
      out += ply ? model_base : base;
      k += 2;
    } else {
      out += word[k++];
    }
  }
  return out;
}

// After a patch file that was refused or missing, the points its PLY file
// added have no list: give them empty ones at the end, so that the lists'
// starts never decrease.
void KeepListStartsInOrder(NViewMatcher::ModelNV& model, size_t from) {
  const int total = static_cast<int>(model.patch_cameras.size());
  for (size_t k = from; k < model.patches.size(); ++k) {
    const int low = k > 0 ? model.patches[k - 1].first_camera : 0;
    int& start = model.patches[k].first_camera;
    if (start < low || start > total) start = total;
  }
}

}  // namespace

// ---------------------------------------------------------------- runs

int NViewMatcher::ComputeDensePMVS(const char* nvm_path_in, int export_mode, int tool_mode, int all_models,
                                   const char* exported_as) {
  if (nvm_path_in == nullptr || nvm_path_in[0] == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: no model file for the dense reconstruction\r\n");
    return 0;
  }
  const std::string path = nvm_path_in;
  const std::string folders = exported_as && exported_as[0] ? exported_as : path;
  // Cameras without points give the dense tools nothing, and saving them
  // first would put a camera list where the user may keep a model.
  int dense_candidates = 0;
  for (int i = 0; i < static_cast<int>(model_list.size()); ++i) {
    if ((all_models != 0 || i == current_model) && model_list[i]->HoldsSavedModel()) ++dense_candidates;
  }
  if (dense_candidates == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: no model of two cameras and a point for the dense reconstruction\r\n");
    return 0;
  }
  // Without the model file the export and the tools would work for nothing.
  if (nvm_path.empty() && !SaveNVMatch(path.c_str(), 0)) return 0;

  int dense_models = 0, done_models = 0, exported = 0;
  for (int i = 0; i < static_cast<int>(model_list.size()); ++i) {
    ModelNV* model = model_list[i];
    if ((all_models == 0 && i != current_model) || !model->HoldsSavedModel()) continue;
    GlobalTasks::GlobalPrintFormated("\n#############################\r\n");
    if (export_mode == 0) {
      GlobalTasks::GlobalPrintFormated("Assuming the images/cameras already exported\r\n");
    } else {
      if (!model->ExportPMVS(folders.c_str(), i, export_mode)) continue;
      ++exported;
      if (export_mode == 2) {
        ++done_models;
        continue;
      }
    }
    if (GlobalTasks::__TerminateFlag) {
      GlobalTasks::GlobalPrintFormated("Dense reconstruction canceled\r\n");
      return 0;
    }
    GlobalTasks::GlobalPrintFormated("----------------------------------------------------------------\r\n");
    int batch_written = 0;
    const int dense = model->RunPMVS(folders.c_str(), i, tool_mode, &batch_written);
    if (GlobalTasks::__TerminateFlag) {
      GlobalTasks::GlobalPrintFormated("Dense reconstruction canceled\r\n");
      return 0;
    }
    dense_models += dense;
    if (dense || batch_written) ++done_models;
    std::fflush(nullptr);
  }
  if (dense_models) {
    if (gl_context) {
      GlobalTasks::GlobalPrintFormated(
          "\n#############################\r\nYou can manually remove bad MVS points:\r\n"
          "1. Switch to dense MVS points mode;\r\n2. Hit F1 key to enter the selection mode;\r\n"
          "3. Select points by dragging a rectangle;\r\n4. Hit DELETE to delete the selected points.\r\n"
          "\n#############################\r\n");
    }
    // Points the model file does not name are lost with the workspace.
    if (!SaveNVMatch(path.c_str(), 0)) return 0;
  }
  // The closing line says "finished" whatever came of the run.
  if (done_models == 0 && export_mode != 0 && exported == 0) {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: no model could be exported for the dense tools (see above): nothing was run, and %s holds no dense "
        "points\r\n",
        path.c_str());
  } else if (done_models == 0) {
    GlobalTasks::GlobalPrintFormated("ERROR: the dense tools gave nothing for any model (see above): %s holds no "
                                     "dense points\r\n",
                                     path.c_str());
  }
  return done_models > 0;
}

int NViewMatcher::ModelNV::RunPMVS(const char* nvm_path, int model_index, int batch_only, int* batch_written) {
  if (batch_written) *batch_written = 0;
  GlobalTasks::GlobalPrintFormated("Running CMVS/PMVS for model #%d\r\n", model_index);
  {
    DataLock lock(workspace);
    ResetDenseData();
  }

  // The programs start in the program folder; the folder goes to them as an
  // absolute path, one argument, however many blanks it holds.
  const std::string folder = Format("%s.cmvs/%02d/", nvm_path, model_index);
  char resolved[GlobalUtil::kPathMax];
  std::snprintf(resolved, sizeof(resolved), "%s", folder.c_str());
  if (folder.size() >= sizeof(resolved) || !GlobalUtil::GetFullFilePath(resolved)) {
    GlobalTasks::GlobalPrintFormated("ERROR: the dense folder %s does not exist; export the model first\r\n",
                                     folder.c_str());
    return 0;
  }
  std::string D = resolved;
  if (D.back() != '/') D += '/';

  const NViewMatchParam& p = *workspace;
  const int cores = std::max(1, GlobalConfig::param_compute_core_num);
  char number[64];
  std::snprintf(number, sizeof(number), "%f", p.param_pmvs_threshold);
  const int min_images = camera_count() < 3 ? 2 : p.param_pmvs_min_image;
  const int threads = p.param_pmvs_max_cpus > 0 ? p.param_pmvs_max_cpus : cores;
  int end_signal = 0;
  const char* failed = nullptr;
  if (!RunDenseProgram({"cmvs", D, std::to_string(p.param_cmvs_max_images > 0 ? p.param_cmvs_max_images : 1),
                        std::to_string(cores)},
                       &end_signal)) {
    failed = "cmvs";
  } else if (!RunDenseProgram({"genOption", D, std::to_string(p.param_pmvs_level),
                               std::to_string(p.param_pmvs_csize), number, std::to_string(p.param_pmvs_wsize),
                               std::to_string(min_images), std::to_string(threads)},
                              &end_signal)) {
    failed = "genOption";
  }
  if (failed) {
    ReportToolFailure(failed, end_signal);
    return 0;
  }

  const std::vector<std::string> names = ReadOptionNames(folder + "pmvs.sh");
  if (names.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: cmvs/genOption produces no batch file\r\n");
    return 0;
  }
  for (const std::string& name : names) ModifyOptionFile((folder + name).c_str());

  if (batch_only) {
    std::vector<std::string> lines;
    for (const std::string& name : names) lines.push_back("pmvs2 " + ShellWord(D) + " " + name);
    if (!GlobalUtil::SaveStringList((folder + "pmvs.sh").c_str(), lines)) return 0;
    GlobalTasks::GlobalPrintFormated("PMVS Batch file generated.\r\n");
    if (batch_written) *batch_written = 1;
    return 0;
  }

  const int count = static_cast<int>(names.size());
  GlobalTasks::GlobalPrintFormated("%d cluster%s generated for pmvs reconstruction.\r\n", count,
                                   count == 1 ? " is" : "s are");
  for (const std::string& name : names) {
    // The caller ends the whole run on a break.
    if (GlobalTasks::__TerminateFlag) return 0;
    GlobalTasks::GlobalPrintFormated("pmvs2 %s %s\r\nThis may take a little more time, waiting...\r\n", D.c_str(),
                                     name.c_str());
    const time_t start = time(nullptr);
    if (!RunDenseProgram({"pmvs2", D, name}, &end_signal, false)) {
      ReportToolFailure("pmvs2", end_signal);
      return 0;
    }
    GlobalTasks::GlobalPrintFormated("%d seconds were used by PMVS\r\n", static_cast<int>(time(nullptr) - start));
    const size_t before = patches.size();
    LoadPLY((folder + "models/" + name + ".ply").c_str());
    LoadPatch((folder + "models/" + name + ".patch").c_str(), before);
    KeepListStartsInOrder(*this, before);
    if (patches.size() > before) {
      workspace->SignalPaintScene();
    } else {
      GlobalTasks::GlobalPrintFormated("ERROR: no points generated by pmvs2\r\n");
      GlobalTasks::GlobalPrintFormated("ERROR: pmvs2 crashed? not enough memory? 32bit?\r\n");
    }
  }
  {
    DataLock lock(workspace);
    SortDensePoints();
  }
  return patches.empty() ? 0 : 1;
}

void NViewMatcher::ModelNV::ModifyOptionFile(const char* path) {
  const float angle = workspace->param_pmvs_max_angle;
  if (angle == 10.0f) return;
  std::vector<std::string> lines;
  GlobalUtil::LoadStringList(path, lines);
  if (lines.empty()) return;
  char replacement[64];
  std::snprintf(replacement, sizeof(replacement), "maxAngle %f", angle);
  for (std::string& line : lines)
    if (line == "maxAngle 10") line = replacement;
  GlobalUtil::SaveStringList(path, lines);
}

// ---------------------------------------------------------------- patches

int NViewMatcher::ModelNV::LoadPatch(const char* path, unsigned long first_patch) {
  std::ifstream in(path);
  std::string word;
  unsigned long count = 0;
  if (!in || !(in >> word) || word != "PATCHES" || !(in >> count) || count == 0) return 0;
  // Record k describes the k-th point the PLY file of the same option added.
  if (first_patch > patches.size() || count > patches.size() - first_patch) {
    GlobalTasks::GlobalPrintFormated("ERROR: %s lists more points than its PLY file\r\n", path);
    return 0;
  }
  GlobalTasks::GlobalPrintFormated("Loading patches and estimating point sizes..\r\n");

  const int images = image_count();
  const int cameras = camera_count();
  std::vector<std::vector<unsigned long>> seen_by(images);
  const auto skip_line = [&in] { in.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); };
  // Patches the file did not describe keep empty lists, so that the lists'
  // starts still never decrease.
  const auto finish = [this, first_patch](unsigned long from) {
    for (size_t p = first_patch + from; p < patches.size(); ++p)
      patches[p].first_camera = static_cast<int>(patch_cameras.size());
  };
  for (unsigned long k = 0; k < count; ++k) {
    const unsigned long p = first_patch + k;
    double a, b, c;
    if (!(in >> word) || word != "PATCHS" || !(in >> a >> b >> c)) return finish(k), 0;
    skip_line();
    if (!(in >> a >> b >> c)) return finish(k), 0;
    skip_line();
    if (!(in >> a >> b)) return finish(k), 0;
    skip_line();
    patches[p].size = static_cast<float>(b);
    patches[p].first_camera = static_cast<int>(patch_cameras.size());
    long m = 0;
    if (!(in >> m) || m <= 0) return finish(k + 1), 0;
    for (long j = 0; j < m; ++j) {
      long position = -1;
      // A position outside the camera list names no photo of this model.
      if (!(in >> position) || position < 0 || position >= cameras || position > USHRT_MAX) return finish(k + 1), 0;
      patch_cameras.push_back(static_cast<unsigned short>(position));
      const int slot = camera_list[position];
      if (slot >= 0 && slot < images) seen_by[slot].push_back(p);
    }
    skip_line();
    skip_line();
    skip_line();
  }
  finish(count);

  // Each size shrinks to the distance of the nearest patch that lies near it
  // in a photo that sees both: patches are binned into cells holding about
  // one patch each and compared with those of the 3 x 3 cells around.
  for (int slot = 0; slot < images; ++slot) {
    const std::vector<unsigned long>& list = seen_by[slot];
    if (list.size() < 2) continue;
    const BasicImage& image = *photo(slot);
    const double W = image.PhotoINFO::width, H = image.PhotoINFO::height;
    if (!(W > 0 && H > 0)) continue;
    const int cell = std::max(2, static_cast<int>(std::sqrt(W * H / list.size())));
    const int columns = static_cast<int>(std::ceil(W / cell)), rows = static_cast<int>(std::ceil(H / cell));
    std::vector<std::vector<unsigned long>> grid(static_cast<size_t>(columns) * rows);
    const double (*P)[4] = camera_matrices[slot].projection;
    for (unsigned long q : list) {
      const float* X = patches[q].position;
      const double w = P[2][0] * X[0] + P[2][1] * X[1] + P[2][2] * X[2] + P[2][3];
      const double u = (P[0][0] * X[0] + P[0][1] * X[1] + P[0][2] * X[2] + P[0][3]) / w;
      const double v = (P[1][0] * X[0] + P[1][1] * X[1] + P[1][2] * X[2] + P[1][3]) / w;
      const double fc = (u + W / 2) / cell, fr = (v + H / 2) / cell;
      // Off the photo by more than a cell (or not finite): no cell to join.
      if (!(fc > -2 && fc < columns + 1 && fr > -2 && fr < rows + 1)) continue;
      const int column = static_cast<int>(fc), row = static_cast<int>(fr);
      for (int r = row - 1; r <= row + 1; ++r)
        for (int c = column - 1; c <= column + 1; ++c)
          if (r >= 0 && r < rows && c >= 0 && c < columns) grid[static_cast<size_t>(r) * columns + c].push_back(q);
    }
    for (const std::vector<unsigned long>& entries : grid)
      for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = i + 1; j < entries.size(); ++j) {
          DensePatch& a = patches[entries[i]];
          DensePatch& b = patches[entries[j]];
          if (&a == &b) continue;
          const float dx = a.position[0] - b.position[0], dy = a.position[1] - b.position[1],
                      dz = a.position[2] - b.position[2];
          const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
          a.size = std::min(a.size, d);
          b.size = std::min(b.size, d);
        }
  }
  return 1;
}

void NViewMatcher::ModelNV::SortDensePoints() {
  const size_t n = patches.size();
  if (n == 0) return;
  const bool lists = !patch_cameras.empty();
  std::vector<int> starts;
  if (lists) {
    starts.resize(n);
    for (size_t q = 0; q < n; ++q) {
      starts[q] = patches[q].first_camera;
      patches[q].first_camera = static_cast<int>(q);
    }
  }
  // Ascending size; a size that is not a number goes last rather than break
  // the ordering.
  std::sort(patches.begin(), patches.end(), [](const DensePatch& a, const DensePatch& b) {
    if (std::isnan(a.size) || std::isnan(b.size)) return !std::isnan(a.size) && std::isnan(b.size);
    return DensePatch::CompareSize(a, b);
  });
  if (lists) {
    std::vector<unsigned short> old;
    old.swap(patch_cameras);
    const long total = static_cast<long>(old.size());
    patch_cameras.reserve(old.size());
    for (size_t k = 0; k < n; ++k) {
      const size_t q = static_cast<size_t>(patches[k].first_camera);
      const long begin = std::max(0L, std::min<long>(starts[q], total));
      const long end = std::max(begin, std::min<long>(q + 1 < n ? starts[q + 1] : total, total));
      patches[k].first_camera = static_cast<int>(patch_cameras.size());
      patch_cameras.insert(patch_cameras.end(), old.begin() + begin, old.begin() + end);
    }
  }
  const size_t cap = 95 * n / 100;
  for (size_t k = cap + 1; k < n; ++k) patches[k].size = patches[cap].size;
}

void NViewMatcher::ModelEXT::RemoveSelectedDensePoints() {
  if (selected_count == 0 || patches.empty()) return;
  const size_t n = patches.size();
  const long total = static_cast<long>(patch_cameras.size());
  std::vector<DensePatch> kept;
  std::vector<unsigned short> cameras;
  std::vector<int> new_index(n, -1);
  for (size_t k = 0; k < n; ++k) {
    if (patches[k].selected) continue;
    new_index[k] = static_cast<int>(kept.size());
    kept.push_back(patches[k]);
    kept.back().first_camera = static_cast<int>(cameras.size());
    const long begin = std::max(0L, std::min<long>(patches[k].first_camera, total));
    const long end = std::max(begin, std::min<long>(k + 1 < n ? patches[k + 1].first_camera : total, total));
    cameras.insert(cameras.end(), patch_cameras.begin() + begin, patch_cameras.begin() + end);
  }
  std::vector<int> kept_triangles;
  for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
    int v[3];
    bool keep = true;
    for (int c = 0; c < 3; ++c) {
      const int old = triangles[t + c];
      v[c] = old >= 0 && static_cast<size_t>(old) < n ? new_index[old] : -1;
      keep = keep && v[c] >= 0;
    }
    if (keep) kept_triangles.insert(kept_triangles.end(), v, v + 3);
  }
  patches.swap(kept);
  patch_cameras.swap(cameras);
  triangles.swap(kept_triangles);
  selected_count = 0;
}

void NViewMatcher::DelectSelectedDensePoints() {
  ModelNV* model = GetCurrentModel();
  size_t before = 0, after = 0;
  {
    DataLock lock(this);
    before = model->patches.size();
    model->RemoveSelectedDensePoints();
    after = model->patches.size();
  }
  if (after < before) {
    GlobalTasks::GlobalPrintFormated("%zu dense points deleted from model #%d\r\n", before - after,
                                     int(current_model));
  } else {
    GlobalTasks::GlobalPrintFormated(
        "ERROR: model #%d has no selected dense points to delete (F1 or F2 and a rectangle in the dense view select "
        "them)\r\n", int(current_model));
  }
}

void NViewMatcher::ReloadDenseReconstruction(const char* path) {
  if (path == nullptr) return;
  std::string copy = path;
  GlobalTasks::GlobalPrintFormated("Load dense recontruction\r\n%s\r\n", copy.c_str());
  const size_t at = copy.find(".nvm.cmvs");
  if (at == std::string::npos) return;
  const std::string model_file = copy.substr(0, at + 4);
  for (int i = 0; i < static_cast<int>(model_list.size()); ++i) {
    ModelNV* model = model_list[i];
    {
      DataLock lock(this);
      model->ResetDenseData();
    }
    if (model->track_count <= 1) continue;
    for (int j = 0;; ++j) {
      char option[32];
      std::snprintf(option, sizeof(option), "option-%04d", j);
      const std::string base = Format("%s.cmvs/%02d/models/", model_file.c_str(), i) + option;
      const std::string ply = base + ".ply", patch = base + ".patch";
      if (!GlobalUtil::GetFileExistence(ply.c_str()) || !GlobalUtil::GetFileExistence(patch.c_str())) break;
      const size_t before = model->patches.size();
      const int loaded = model->LoadPLY(ply.c_str()) && model->LoadPatch(patch.c_str(), before);
      KeepListStartsInOrder(*model, before);
      if (!loaded) break;
    }
    DataLock lock(this);
    model->SortDensePoints();
  }
}

// ---------------------------------------------------------------- user tools

void NViewMatcher::RunExternalTool(const char* command_template) {
  if (command_template == nullptr) return;
  const std::string text = command_template;
  std::string base;
  const char* ext = GlobalUtil::GetFileEXT(nvm_path.c_str(), 4);
  if (ext != nullptr && ext > nvm_path.c_str()) base.assign(nvm_path.c_str(), ext - 1);
  if (base.empty() && text.find("%s") != std::string::npos) {
    GlobalTasks::GlobalPrintFormated("ERROR: no nvm file path\r\n");
    return;
  }
  const std::string model_base = base + "." + std::to_string(current_model);
  const bool numbered = text.find("%s.%d.") != std::string::npos;
  const bool ply = text.find("%s.ply") != std::string::npos;
  const bool dotted = text.find("%s.") != std::string::npos;

  // Words first, names after: a model path with blanks stays one argument,
  // and nothing in it is read by a shell.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  std::vector<char*> words(buffer.size() / 2 + 2);
  const int count = GlobalUtil::CommandLineToArgv(buffer.data(), words.data(), static_cast<int>(words.size()));
  std::vector<std::string> argv;
  std::string command;
  for (int k = 0; k < count; ++k) {
    const std::string word = Substitute(words[k], numbered, ply, dotted, base, model_base);
    command += (command.empty() ? "" : " ") + word;
    argv.push_back(word);
  }
  GlobalTasks::GlobalPrintFormated("Command = %s ...\r\n", command.c_str());
  if (argv.empty()) {
    GlobalTasks::GlobalPrintFormated("ERROR: failed to execute the command!\r\n");
    return;
  }
  const std::string log_path = std::string(GlobalUtil::szWorkPath) + "temp.log";
  GlobalUtil::SpawnIO io;
  io.output_path = log_path.c_str();
  io.merge_stderr = 1;
  io.work_dir = GlobalUtil::szWorkPath[0] ? GlobalUtil::szWorkPath : nullptr;
  const int ok = GlobalUtil::ExecuteSystemCommand(argv, io);
  std::vector<std::string> lines;
  GlobalUtil::LoadStringList(log_path.c_str(), lines);
  for (const std::string& line : lines) GlobalTasks::GlobalPrintFormated("%s\r\n", line.c_str());
  if (ok) return;
  if (GlobalTasks::__TerminateFlag) {
    GlobalTasks::GlobalPrintFormated("%s was stopped\r\n", argv[0].c_str());
    return;
  }
  GlobalTasks::GlobalPrintFormated("ERROR: failed to execute the command!\r\n");
}
