// The workspace's attachment to its window's GL context.
#include "engine/NViewMatcher.h"
#include "foundation/BasicImage.h"

void NViewMatcher::SetGLData(GLContext* gl) {
  gl_context = gl;
  for (BasicImage* photo : image_list)
    if (photo) photo->gl_context = gl;
  if (gl) visual_param.single_model = 1;
}

void NViewMatcher::ResetGL() {
  for (BasicImage* photo : image_list)
    if (photo) photo->ResetGL();
  painted_images.clear();
}
