/*
 * Keeps one current frame per thread. Each Scope installs its frame and restores the previous one
 * when destroyed, so scopes nest.
 */
#include "views/paint/PaintFrame.h"

namespace {
thread_local PaintFrame* current_frame = nullptr;
}

PaintFrame* PaintFrame::Current() { return current_frame; }

PaintFrame::Scope::Scope(PaintFrame& frame) : previous_(current_frame) { current_frame = &frame; }

PaintFrame::Scope::~Scope() { current_frame = previous_; }
