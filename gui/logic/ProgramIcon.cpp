/*
 * Keeps the icon's XPM lines in one array and reports its start and length.
 */
#include "gui/logic/ProgramIcon.h"

namespace {

const char* const kProgramIconXpm[] = {
#include "gui/logic/ProgramIcon.inc"
};

}  // namespace

const char* const* ProgramIcon::Xpm() { return kProgramIconXpm; }

int ProgramIcon::XpmLines() { return int(sizeof(kProgramIconXpm) / sizeof(kProgramIconXpm[0])); }
