#ifndef KORV_VIEWS_MATH_PHOTOINFOCAMERA_H_
#define KORV_VIEWS_MATH_PHOTOINFOCAMERA_H_

class BasicImage;
class DrawSink;
class PhotoINFO;
class PhotoTextureSource;

// The camera glyph of a photo, in the camera's own frame: the centre at the
// origin, looking along +z, x right and y down in the photo's pixel
// directions. The image rectangle lies at z = f/4000 and a photo pixel
// measures 1/4000; the caller scales the glyph into the model.
//
// In the selection pass the glyph carries the photo's slot as its GL name
// and is filled, unless the focal length is 100 or more times the width:
// such a camera is picked only on its outline.

// Viewing pyramid, x-direction tick and image rectangle: red and 2 px wide
// when highlight > 0, green when < 0, else the photo's camera colour.
void PaintCameraFrame(const PhotoINFO& info, DrawSink& sink, int highlight, int selecting);
// The image rectangle: the photo's thumbnail when textured, or the named
// pick surface when selecting.
void PaintCameraFace(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, int textured, int selecting);
// Face and frame together.
void PaintCamera(BasicImage& photo, DrawSink& sink, PhotoTextureSource& source, int textured, int highlight,
                 int selecting);

#endif  // KORV_VIEWS_MATH_PHOTOINFOCAMERA_H_
