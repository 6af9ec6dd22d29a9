/*
 * Stateless helpers for the view modes, which are passed around as ints: whether a mode is 2D, the
 * window title, the content size of an image pair, the target of the 2D/3D switch, the tiling of a
 * zoomed capture, the save format chosen from a file name, and which step navigation moves by.
 * Only CurrentCameraRotation reads shared state, and it does so under the workspace's data lock.
 */
#include "gui/logic/ViewModes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "engine/NViewMatcher.h"


// Returns 1 for modes 0, 1, 2, 6, 13, 14 and 15; every other mode, including 3, 4, 5 and 12,
// returns 0.
int ViewModeIs2D(int mode) {
  switch (mode) {
    case 0: case 1: case 2: case 6: case 13: case 14: case 15:
      return 1;
    default:
      return 0;
  }
}

// snprintf truncates long names to fit the buffer. Mode 17 returns false and leaves *title
// unchanged, modes 12 and 13 share one title, and any unlisted mode gets the generic bracketed
// title.
bool ViewModeTitle(int mode, const ViewTitleData& data, std::string* title) {
  char text[8400];
  const char* model_file = data.model_file.c_str();
  switch (mode) {
    case 0:
      snprintf(text, sizeof(text), "Korvantis - [%s]", data.photo.c_str());
      break;
    case 1:
      snprintf(text, sizeof(text), "Korvantis - [Thumbnails] - [%d]", data.model_index);
      break;
    case 2:
      snprintf(text, sizeof(text), "Korvantis - [%s - %s]", data.pair_first.c_str(), data.pair_second.c_str());
      break;
    case 3:
      snprintf(text, sizeof(text), "Korvantis - [Two View Reconstruction] - [%s - %s]", data.pair_first.c_str(),
               data.pair_second.c_str());
      break;
    case 4:
      snprintf(text, sizeof(text), "Korvantis - [Sparse Reconstruction] - [%d] - [%s]", data.model_index, model_file);
      break;
    case 5:
      snprintf(text, sizeof(text), "Korvantis - [Dense Reconstruction] - [%d] - [%s]", data.model_index, model_file);
      break;
    case 6:
      snprintf(text, sizeof(text), "Korvantis - Match Matrix");
      break;
    case 12:
    case 13:
      snprintf(text, sizeof(text), "Recognition");
      break;
    case 14:
      snprintf(text, sizeof(text), "Photo Selected");
      break;
    case 15:
      snprintf(text, sizeof(text), "Repetition Analysis");
      break;
    case 16:
      snprintf(text, sizeof(text), "Repetition Reconstruction");
      break;
    case 17:
      return false;
    default:
      snprintf(text, sizeof(text), "Korvantis - []");
      break;
  }
  *title = text;
  return true;
}

// The second image is scaled to match the first. Vertical and aligned, with w1=100, h1=50, w2=200,
// h2=80, the height is 50+2+80*100/200 = 92. Horizontal and aligned with the same sizes, the width
// is 100+2+200*50/80 = 227. A zero divisor falls back to the unscaled sum plus the 2-pixel gap.
void PairContentSize(int w1, int h1, int w2, int h2, int horizontal, int aligned, int* width, int* height) {
  if (!horizontal) {
    if (aligned && w2 > 0) {
      *width = w1;
      *height = static_cast<int>(h1 + 2 + static_cast<double>(h2) * w1 / w2);
    } else {
      *width = std::max(w1, w2);
      *height = h1 + h2 + 2;
    }
    return;
  }
  if (!aligned) {
    *width = w1 + w2 + 2;
    *height = std::max(h1, h2);
    return;
  }
  *width = h2 >= 1 ? static_cast<int>(w1 + 2 + static_cast<double>(w2) * h1 / h2) : w1 + w2 + 2;
  *height = h1 < 1 ? std::max(h1, h2) : h1;
}

// True only in mode 2, and only when the new size is positive and differs from the old one.
bool FitsWhenShown(int mode, int old_width, int old_height, int width, int height) {
  return mode == 2 && width > 0 && height > 0 && (width != old_width || height != old_height);
}

// Mode 4 returns to 0, 2 or 1 depending on whether hilight_mode is 1, 2 or anything else. Modes 12
// and 13 give -1, and unlisted modes map to themselves.
int Switch2D3D(int mode, int hilight_mode) {
  switch (mode) {
    case 0: case 1: return 4;
    case 2: return 3;
    case 3: return 2;
    case 4: return hilight_mode == 1 ? 0 : hilight_mode == 2 ? 2 : 1;
    case 5: return 1;
    case 7: return 8;
    case 8: case 9: return 7;
    case 12: case 13: return -1;
    default: return mode;
  }
}

// Example: k=8 with a 4000-pixel side gives min(8, 25000/4000) = 6. A side below 1 leaves k as it
// is.
int ZoomCaptureFactor(int k, int width, int height) {
  const int larger = std::max(width, height);
  if (larger < 1) return k;
  return std::min(k, 25000 / larger);
}

ZoomTile ZoomCaptureTile(const double t[3], double z, int k, int x, int y, int w, int h, int window_width,
                         int window_height, int row, int column) {
  // The zoomed image is k times the region; tile (row, column) shifts the
  // region's top-left corner of that image onto the region's place.
  const double tx = k * t[0] - (k - 1) * (x - window_width / 2);
  const double ty = k * t[1] + (k - 1) * (window_height / 2 - y - h);
  ZoomTile tile;
  // Each column moves the tile left by w and each row moves it up by h. Example: with k=2, t[0]=0,
  // x=100 and window_width=800, tx = 0 - (100-400) = 300, so column 1 with w=200 gives 100.
  tile.translation[0] = tx - column * w;
  tile.translation[1] = ty + row * h;
  tile.translation[2] = k * t[2];
  tile.zoom = k * z;
  return tile;
}

// Reuse needs both the request and a window of exactly the size recorded with the last region.
bool ReuseCaptureRegion(int reuse_asked, const CaptureRegion& last, int window_width, int window_height) {
  return reuse_asked && last.window_width == window_width && last.window_height == window_height;
}

// The extension is taken only from a dot after the last slash, and is compared lowercased. "a.PGM"
// gives kPgm, while "x.png" and "dir.v/file" both get ".jpg" appended. "x.JPG" is kept unchanged
// and saved as JPEG.
ImageSaveFormat ChooseImageSave(const std::string& chosen, std::string* path) {
  std::string extension;
  const size_t dot = chosen.find_last_of('.');
  const size_t slash = chosen.find_last_of('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    for (char c : chosen.substr(dot + 1)) extension += char(tolower(static_cast<unsigned char>(c)));
  }
  *path = chosen;
  if (extension == "pgm") return ImageSaveFormat::kPgm;
  if (extension == "ppm") return ImageSaveFormat::kPpm;
  if (extension != "jpg") *path += ".jpg";
  return ImageSaveFormat::kJpeg;
}

// In mode 4, several models that are not restricted to a single model step by model; otherwise the
// step is pair when hilight_mode is 2, and photo when it is not.
ViewStep StepOfMode(int mode, int single_model, int model_count, int hilight_mode) {
  switch (mode) {
    case 0:
    case 1:
      return ViewStep::kPhoto;
    case 2:
    case 3:
      return ViewStep::kPair;
    case 4:
      if (!single_model && model_count > 1) return ViewStep::kModel;
      return hilight_mode == 2 ? ViewStep::kPair : ViewStep::kPhoto;
    case 5:
      return ViewStep::kModel;
    default:
      return ViewStep::kNothing;
  }
}

// Outside mode 4 this returns false without taking the lock. The lock is held for the whole of the
// matrix query, and a nonzero result counts as success.
bool CurrentCameraRotation(NViewMatcher& workspace, int view_mode, double rotation[3][3]) {
  if (view_mode != 4) return false;
  NViewMatcher::DataLock lock(&workspace);
  return workspace.GetCurrentCameraMatrixT(rotation) != 0;
}
