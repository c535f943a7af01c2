// Line builders and the file-error report shared by the GRUB2 menu writers.
#pragma once

#include <string>
#include <vector>

#include "bootmenus/context.h"
#include "bootmenus/grub_files.h"

namespace velno {

using GrubLines = std::vector<std::string>;

// menuentry "  <title>" { with the title quoted and escaped.
std::string GrubTitleLine(const std::string& title);
// menuentry "<== back" {, two tabs and "configfile /<file>", }.
void AddGrubBackEntry(GrubLines& out, const std::string& file);
// The lines, each followed by LF.
std::string JoinGrubLines(const GrubLines& lines);
// Writes the lines below the context's target root; a failure goes to panel 1
// (the file error, when its translation fits), the daily log and, in drive
// update, the report tab. False on failure.
bool WriteGrubFile(const MenuContext& ctx, const std::string& rel, const GrubLines& lines, bool append);

}  // namespace velno
