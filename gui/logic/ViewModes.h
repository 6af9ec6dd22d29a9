#ifndef KORV_GUI_LOGIC_VIEWMODES_H_
#define KORV_GUI_LOGIC_VIEWMODES_H_

#include <string>

class NViewMatcher;

// The eighteen view modes of a main window: 0 photo, 1 thumbnails, 2 pair
// matches, 3 two-view model, 4 sparse model, 5 dense points, 6 match matrix,
// 7-11 research views, 12-13 recognition, 14 selected photos, 15-16
// repetition views, 17 schematic surfaces. Each mode is also the index of
// its view record.
constexpr int kViewModeCount = 18;

// The views marked 2D when a window is built.
constexpr int kInitial2DViews[] = {0, 1, 2, 6, 9, 11, 13, 14, 15};

// The 2D flag a mode stores when it is shown.
int ViewModeIs2D(int mode);

// What the titles of the modes are filled with.
struct ViewTitleData {
  std::string photo;          // mode 0: the current photo's title
  std::string pair_first;     // modes 2, 3: the pair's photo titles
  std::string pair_second;
  int model_index = 0;        // modes 1, 4, 5
  std::string model_file;     // modes 4, 5: empty for a model not loaded
};

// The main window's title for a mode; false for mode 17, which sets none.
bool ViewModeTitle(int mode, const ViewTitleData& data, std::string* title);

// Content size of mode 2 from the pair's photo sizes and the workspace's
// layout flags; quotients are taken in floating point and truncated.
void PairContentSize(int w1, int h1, int w2, int h2, int horizontal, int aligned, int* width, int* height);

// Whether showing `mode` with content of width x height, where its view
// last held content of old_width x old_height, resets and fits the view as
// the key Z does. Only the pair view does: at its old zoom a new pair (and
// the first pair it shows, at zoom 1) is mostly cut off by the window.
bool FitsWhenShown(int mode, int old_width, int old_height, int width, int height);

// The mode OnSwitch2D3D goes to; hilight_mode picks the photo or pair view
// from the sparse model. Returns -1 for modes 12 and 13, whose target the
// recognition view decides.
int Switch2D3D(int mode, int hilight_mode);

// What Next and Previous step in a view mode: the sparse view steps models
// while it shows them all (and there are several), else pairs under pair
// highlighting, else photos; the pair views step pairs, the photo and
// thumbnail views photos, the dense view models; other modes nothing.
enum class ViewStep { kNothing, kPhoto, kPair, kModel };
ViewStep StepOfMode(int mode, int single_model, int model_count, int hilight_mode);

// The key V: the sparse view (mode 4 only) is to look from the current
// photo's camera. Gives that camera's rotation in the view's convention,
// read under the workspace's data lock; false in other modes and when the
// current model has no camera for the current photo.
bool CurrentCameraRotation(NViewMatcher& workspace, int view_mode, double rotation[3][3]);

// The factor of the tiled zoom capture: k, reduced so that the larger
// side of the zoomed image stays within 25000 pixels.
int ZoomCaptureFactor(int k, int width, int height);

// The view of one tile of the zoomed capture. The first capture's region
// is (x, y) with rows from the bottom, w x h, in a W0 x H0 window; the
// saved record's translation t and zoom z.
struct ZoomTile {
  double translation[3];
  double zoom;
};
ZoomTile ZoomCaptureTile(const double t[3], double z, int k, int x, int y, int w, int h, int window_width,
                         int window_height, int row, int column);

// The capture region memory of a window: where the last capture was cut.
struct CaptureRegion {
  int window_width = 0;
  int window_height = 0;
  int x = 0;  // rows counted from the bottom of the read-back image
  int y = 0;
  int width = 0;
  int height = 0;
};

// True when the remembered region is to be reused: asked for, and the
// window still has the size it had at the last capture.
bool ReuseCaptureRegion(int reuse_asked, const CaptureRegion& last, int window_width, int window_height);

// How a saved view is written, by the chosen name's extension (letter
// case ignored): "pgm" and "ppm" as binary PGM or PPM under that name, any
// other name as JPEG with ".jpg" appended unless it already ends so.
enum class ImageSaveFormat { kJpeg, kPgm, kPpm };
ImageSaveFormat ChooseImageSave(const std::string& chosen, std::string* path);

#endif  // KORV_GUI_LOGIC_VIEWMODES_H_
