/*
 * Forwards each DrawSink call to the matching immediate-mode OpenGL call on the calling thread, so
 * every call lands in whatever GL context is current there. The sink keeps only the context
 * pointer, which it uses for text. It adds two behaviours of its own: enabling the 2D-texture
 * capability also sets decal texturing, and text places the raster position before drawing through
 * the context's font display lists.
 */
#include "views/GlDrawSink.h"

#include <GL/gl.h>

#include "views/GLContext.h"

void GlDrawSink::Begin(int primitive) { glBegin(GLenum(primitive)); }
void GlDrawSink::End() { glEnd(); }
void GlDrawSink::Vertex2d(double x, double y) { glVertex2d(x, y); }
void GlDrawSink::Vertex3d(double x, double y, double z) { glVertex3d(x, y, z); }
void GlDrawSink::TexCoord2d(double s, double t) { glTexCoord2d(s, t); }
void GlDrawSink::Color3ub(unsigned char r, unsigned char g, unsigned char b) { glColor3ub(r, g, b); }
void GlDrawSink::Color4f(float r, float g, float b, float a) { glColor4f(r, g, b, a); }
void GlDrawSink::PointSize(float size) { glPointSize(size); }
void GlDrawSink::LineWidth(float width) { glLineWidth(width); }
void GlDrawSink::LineStipple(int factor, unsigned short pattern) { glLineStipple(factor, pattern); }

void GlDrawSink::Enable(int capability) {
  glEnable(GLenum(capability));
  // Decal mode shows the texture's own colour instead of the colour last set through Color3ub or
  // Color4f. It is set again on every enable of kTexture2D, not only the first one.
  if (capability == kTexture2D) glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
}

void GlDrawSink::Disable(int capability) { glDisable(GLenum(capability)); }
void GlDrawSink::BindTexture(unsigned texture) { glBindTexture(GL_TEXTURE_2D, texture); }
void GlDrawSink::PushMatrix() { glPushMatrix(); }
void GlDrawSink::PopMatrix() { glPopMatrix(); }
void GlDrawSink::Translated(double x, double y, double z) { glTranslated(x, y, z); }
void GlDrawSink::Scaled(double x, double y, double z) { glScaled(x, y, z); }
void GlDrawSink::Rotated(double degrees, double x, double y, double z) { glRotated(degrees, x, y, z); }
void GlDrawSink::MultMatrixd(const double* m) { glMultMatrixd(m); }
void GlDrawSink::LoadName(unsigned name) { glLoadName(name); }
void GlDrawSink::PushName(unsigned name) { glPushName(name); }
void GlDrawSink::PopName() { glPopName(); }
void GlDrawSink::CallList(unsigned list) { glCallList(list); }

void GlDrawSink::Text(double x, double y, const std::string& text) {
  // Without a context there are no font lists to call, so the text is dropped and the raster
  // position is left untouched.
  if (context_ == nullptr) return;
  glRasterPos2d(x, y);
  context_->glPaintText2(text.c_str(), int(text.size()));
}
