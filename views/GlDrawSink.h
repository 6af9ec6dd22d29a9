#ifndef KORV_VIEWS_GLDRAWSINK_H_
#define KORV_VIEWS_GLDRAWSINK_H_

#include "views/math/DrawSink.h"

class GLContext;

// The drawing interface on OpenGL: each call goes to GL on the calling
// thread, whose current context must be `context`'s (the frame bracket
// makes it so). Text uses the context's font lists. Textured drawing uses
// decal texturing: every textured picture of the views shows the texture
// as it is.
class GlDrawSink : public DrawSink {
 public:
  explicit GlDrawSink(GLContext* context) : context_(context) {}
  void Begin(int primitive) override;
  void End() override;
  void Vertex2d(double x, double y) override;
  void Vertex3d(double x, double y, double z) override;
  void TexCoord2d(double s, double t) override;
  void Color3ub(unsigned char r, unsigned char g, unsigned char b) override;
  void Color4f(float r, float g, float b, float a) override;
  void PointSize(float size) override;
  void LineWidth(float width) override;
  void LineStipple(int factor, unsigned short pattern) override;
  void Enable(int capability) override;
  void Disable(int capability) override;
  void BindTexture(unsigned texture) override;
  void PushMatrix() override;
  void PopMatrix() override;
  void Translated(double x, double y, double z) override;
  void Scaled(double x, double y, double z) override;
  void Rotated(double degrees, double x, double y, double z) override;
  void MultMatrixd(const double* m) override;
  void LoadName(unsigned name) override;
  void PushName(unsigned name) override;
  void PopName() override;
  void CallList(unsigned list) override;
  void Text(double x, double y, const std::string& text) override;

 private:
  GLContext* context_;
};

#endif  // KORV_VIEWS_GLDRAWSINK_H_
