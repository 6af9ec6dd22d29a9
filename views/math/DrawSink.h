#ifndef KORV_VIEWS_MATH_DRAWSINK_H_
#define KORV_VIEWS_MATH_DRAWSINK_H_

#include <string>
#include <vector>

// The immediate-mode drawing the painters use. The GL back-end forwards each
// call to OpenGL on the thread whose context is current; the recorder keeps
// the calls as a table, so that what a painter draws (which points are red,
// which line joins which features) is tested without a display. Primitive
// and capability codes are OpenGL's own numbers, so the GL back-end passes
// them through.
class DrawSink {
 public:
  enum Primitive { kPoints = 0x0000, kLines = 0x0001, kLineLoop = 0x0002, kLineStrip = 0x0003,
                   kTriangles = 0x0004, kTriangleFan = 0x0006, kQuads = 0x0007, kQuadStrip = 0x0008,
                   kPolygon = 0x0009 };
  enum Capability { kTexture2D = 0x0DE1, kBlend = 0x0BE2, kDepthTest = 0x0B71,
                    kPointSmooth = 0x0B10, kLineStipple = 0x0B24 };

  virtual ~DrawSink() {}
  virtual void Begin(int primitive) = 0;
  virtual void End() = 0;
  virtual void Vertex2d(double x, double y) = 0;
  virtual void Vertex3d(double x, double y, double z) = 0;
  virtual void TexCoord2d(double s, double t) = 0;
  virtual void Color3ub(unsigned char r, unsigned char g, unsigned char b) = 0;
  virtual void Color4f(float r, float g, float b, float a) = 0;
  virtual void PointSize(float size) = 0;
  virtual void LineWidth(float width) = 0;
  // The stipple of lines while kLineStipple is enabled (glLineStipple).
  virtual void LineStipple(int /*factor*/, unsigned short /*pattern*/) {}
  virtual void Enable(int capability) = 0;
  virtual void Disable(int capability) = 0;
  virtual void BindTexture(unsigned texture) = 0;
  virtual void PushMatrix() = 0;
  virtual void PopMatrix() = 0;
  virtual void Translated(double x, double y, double z) = 0;
  virtual void Scaled(double x, double y, double z) = 0;
  virtual void Rotated(double degrees, double x, double y, double z) = 0;
  // A column-major 4 x 4 matrix, as glMultMatrixd takes it.
  virtual void MultMatrixd(const double* m) = 0;
  // Names of the selection pass; outside a selection pass GL ignores them.
  virtual void LoadName(unsigned name) = 0;
  virtual void PushName(unsigned name) = 0;
  virtual void PopName() = 0;
  virtual void CallList(unsigned list) = 0;
  // Text at the current raster position (2D window coordinates).
  virtual void Text(double x, double y, const std::string& text) = 0;
};

// One recorded call: its name, its numbers, and the text of Text().
struct DrawCall {
  std::string op;
  std::vector<double> args;
  std::string text;
};

// Keeps every call in order, and tracks the state that tests usually ask
// about: the colour, point size and line width a vertex was drawn with, and
// the primitive it belongs to.
class DrawRecorder : public DrawSink {
 public:
  struct DrawnVertex {
    int primitive;
    double x, y, z;
    float color[4];
    float point_size;
    float line_width;
    unsigned name;  // the name loaded last
  };

  std::vector<DrawCall> calls;
  std::vector<DrawnVertex> vertices;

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

  // The number of recorded calls named `op`.
  int Count(const std::string& op) const;
  // The vertices drawn inside primitives of the given kind.
  std::vector<DrawnVertex> VerticesOf(int primitive) const;

 private:
  void Add(const char* op, std::vector<double> args);
  int primitive_ = -1;
  float color_[4] = {1, 1, 1, 1};
  float point_size_ = 1;
  float line_width_ = 1;
  std::vector<unsigned> names_{0};
};

#endif  // KORV_VIEWS_MATH_DRAWSINK_H_
