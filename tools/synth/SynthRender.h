#ifndef KORV_TOOLS_SYNTH_SYNTHRENDER_H_
#define KORV_TOOLS_SYNTH_SYNTHRENDER_H_

#include <vector>

#include "tools/synth/SynthCamera.h"
#include "tools/synth/SynthScene.h"

// Ray-casts the scene into a packed RGB raster (rows top to bottom) of the
// camera's size, four rays per pixel. Rows are shared among `threads` threads
// (0: all cores, 1: the calling thread only); the result does not depend on it.
// Returns 0 when the camera has no size.
int RenderSynthView(const SynthScene& scene, const SynthCamera& camera, int threads, std::vector<unsigned char>* rgb);

#endif  // KORV_TOOLS_SYNTH_SYNTHRENDER_H_
