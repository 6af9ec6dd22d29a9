/*
 * Records each DrawSink call in calls as a name and an argument list. For each vertex it also
 * stores a DrawnVertex snapshot of the primitive, colour, point size, line width and top name set
 * by earlier calls. Each state field is updated before its call is added. Tests query the vertex
 * table with VerticesOf or tally calls with Count, and no GL context is needed.
 */
#include "views/math/DrawSink.h"

#include <utility>

void DrawRecorder::Add(const char* op, std::vector<double> args) {
  // The text field stays empty for every call except Text.
  calls.push_back(DrawCall{op, std::move(args), std::string()});
}

void DrawRecorder::Begin(int primitive) {
  primitive_ = primitive;
  Add("Begin", {double(primitive)});
}

void DrawRecorder::End() {
  // Resetting to -1 means vertices drawn outside Begin and End are stored with primitive -1, and
  // VerticesOf(-1) returns them.
  primitive_ = -1;
  Add("End", {});
}

// A 2D vertex is recorded as "Vertex" with z = 0, so Count("Vertex") includes both kinds.
void DrawRecorder::Vertex2d(double x, double y) { Vertex3d(x, y, 0); }

void DrawRecorder::Vertex3d(double x, double y, double z) {
  Add("Vertex", {x, y, z});
  DrawnVertex v{primitive_, x, y, z, {color_[0], color_[1], color_[2], color_[3]},
                point_size_, line_width_, names_.empty() ? 0u : names_.back()};
  vertices.push_back(v);
}

void DrawRecorder::TexCoord2d(double s, double t) { Add("TexCoord", {s, t}); }

void DrawRecorder::Color3ub(unsigned char r, unsigned char g, unsigned char b) {
  // Bytes are scaled into 0..1 with alpha 1 and recorded only as "Color"; for example, 255, 0, 51
  // becomes 1, 0, 0.2.
  Color4f(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
}

void DrawRecorder::Color4f(float r, float g, float b, float a) {
  color_[0] = r;
  color_[1] = g;
  color_[2] = b;
  color_[3] = a;
  Add("Color", {r, g, b, a});
}

void DrawRecorder::PointSize(float size) {
  point_size_ = size;
  Add("PointSize", {size});
}

void DrawRecorder::LineWidth(float width) {
  line_width_ = width;
  Add("LineWidth", {width});
}

void DrawRecorder::LineStipple(int factor, unsigned short pattern) {
  Add("LineStipple", {double(factor), double(pattern)});
}

void DrawRecorder::Enable(int capability) { Add("Enable", {double(capability)}); }
void DrawRecorder::Disable(int capability) { Add("Disable", {double(capability)}); }
void DrawRecorder::BindTexture(unsigned texture) { Add("BindTexture", {double(texture)}); }
void DrawRecorder::PushMatrix() { Add("PushMatrix", {}); }
void DrawRecorder::PopMatrix() { Add("PopMatrix", {}); }
void DrawRecorder::Translated(double x, double y, double z) { Add("Translate", {x, y, z}); }
void DrawRecorder::Scaled(double x, double y, double z) { Add("Scale", {x, y, z}); }

void DrawRecorder::Rotated(double degrees, double x, double y, double z) {
  Add("Rotate", {degrees, x, y, z});
}

void DrawRecorder::MultMatrixd(const double* m) {
  // Copies 16 values, so m must point to at least 16 doubles.
  Add("MultMatrix", std::vector<double>(m, m + 16));
}

void DrawRecorder::LoadName(unsigned name) {
  // names_ starts as {0}; LoadName replaces the top entry, or pushes one if the stack is empty.
  if (names_.empty()) names_.push_back(name);
  else names_.back() = name;
  Add("LoadName", {double(name)});
}

void DrawRecorder::PushName(unsigned name) {
  names_.push_back(name);
  Add("PushName", {double(name)});
}

void DrawRecorder::PopName() {
  // Popping an empty stack only records the call.
  if (!names_.empty()) names_.pop_back();
  Add("PopName", {});
}

void DrawRecorder::CallList(unsigned list) { Add("CallList", {double(list)}); }

void DrawRecorder::Text(double x, double y, const std::string& text) {
  // Text is recorded with its position and string but adds no vertex.
  calls.push_back(DrawCall{"Text", {x, y}, text});
}

int DrawRecorder::Count(const std::string& op) const {
  int n = 0;
  // Names are compared exactly.
  for (const DrawCall& c : calls) n += c.op == op;
  return n;
}

std::vector<DrawRecorder::DrawnVertex> DrawRecorder::VerticesOf(int primitive) const {
  std::vector<DrawnVertex> out;
  for (const DrawnVertex& v : vertices)
    if (v.primitive == primitive) out.push_back(v);
  return out;
}
