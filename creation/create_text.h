// Small text and file helpers of the creation job and its neighbours in this
// folder: case-blind replacement, image sizes, and "<count> times c" lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/software.h"

namespace velno::create {

// Every occurrence of what (ASCII letters compared without case) replaced by with.
std::string ReplaceEveryNoCase(std::string_view text, std::string_view what, std::string_view with);
// Replaces the first occurrence only; the text as it was when none.
std::string ReplaceFirstNoCase(std::string_view text, std::string_view what, std::string_view with);
// Size of a plain file in bytes; -1 when it does not exist (or is no file).
int64_t FileSizeOrMinusOne(const std::string& path);
// The item's image file: PathIso followed by IsoFile.
std::string ImagePath(const Software& item);
// Whether the path names an existing file or folder (links followed).
bool PathExists(const std::string& path);
bool IsFolder(const std::string& path);
// The text of the file; throws std::system_error when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// The lines of a text file (LF or CR LF ends); empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace velno::create
