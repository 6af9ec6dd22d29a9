#ifndef KORV_TOOLS_SYNTH_SYNTHSET_H_
#define KORV_TOOLS_SYNTH_SYNTHSET_H_

#include <string>
#include <vector>

#include "tools/synth/SynthCamera.h"
#include "tools/synth/SynthExif.h"
#include "tools/synth/SynthScene.h"

// Everything that decides a photo set. The same options give the same files.
struct SynthSetOptions {
  std::string folder;             // created when missing
  std::string prefix = "synth_";  // photo names: prefix, 4-digit number, ".jpg"
  int width = 1024, height = 768;
  double focal = 0;               // pixels; 0: 0.9 times the longer side
  double k1 = 0;                  // radial distortion, see SynthCamera
  SynthPathOptions path;          // path.count photos per group
  int groups = 1;                 // 2: a second scene far from the first, its own photos
  double exposure = 0;            // photo gains drawn in [1 - exposure, 1 + exposure]
  int quality = 92;
  unsigned seed = 1;
  int gps = 0;                    // write GPS positions through `origin`
  SynthGeoOrigin origin;
  int threads = 0;                // 0: all cores
};

// The scene a group of the set shows.
SynthSceneOptions SynthSceneForGroup(const SynthSetOptions& options, int group);

// Checks the options; logs what is wrong and returns 0.
int CheckSynthSetOptions(const SynthSetOptions& options);

// Renders the set into options.folder: the photos, "cameras.txt" (the true
// cameras, documented in its header) and "list.txt" (photo names, one a line).
// Returns the number of photos written, 0 on failure (logged).
int GenerateSynthSet(const SynthSetOptions& options, std::vector<SynthCamera>* cameras);

// JPEG with an optional APP1 payload right after the start of image.
int WriteSynthJpeg(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height,
                   int quality, const std::vector<unsigned char>& app1);

int WriteSynthCameraFile(const std::string& path, const std::vector<SynthCamera>& cameras, const SynthSetOptions& options);
// Reads a camera file back; 0 (logged) when it is missing or damaged.
int ReadSynthCameraFile(const std::string& path, std::vector<SynthCamera>* cameras);

#endif  // KORV_TOOLS_SYNTH_SYNTHSET_H_
