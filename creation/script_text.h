// Text helpers of the install-script language: the parameter splitter, the
// field splitter, case-blind replacement, and whole-file line reading and
// writing below a target root (link-safe; files written with line feeds).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velno::scripttext {

struct SplitResult {
  std::vector<std::string> parts;
  bool closed = true;  // false when a quote opened a run that never closed
};

// Splits at sep (and, for the parameter form, at carriage return and line
// feed): blanks at the start of each piece are skipped, trailing blanks stay,
// empty pieces are dropped; a single or double quote opens a run up to the
// next quote of the same kind in which separators do not split (the quotes
// stay in the piece).
SplitResult SplitScriptParams(std::string_view text);
SplitResult SplitFields(std::string_view text, char sep = ' ');

// Every occurrence of what (ASCII letters compared without case) becomes with.
std::string ReplaceAllNoCase(std::string_view text, std::string_view what, std::string_view with);
// Every exact occurrence.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with);
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Cuts a text into lines at LF, CR LF or a lone CR; a line end at the very end
// gives no further empty line.
std::vector<std::string> SplitLines(std::string_view text);

// Whole files below root (rel already resolved by the path rule). Reading
// returns nullopt when the file cannot be opened; writing replaces the file
// (removed, then created exclusively) and throws std::system_error on failure.
std::optional<std::string> ReadFileBeneath(const std::string& root, const std::string& rel);
void WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view text);
// Lines joined with a line feed after each.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace velno::scripttext
