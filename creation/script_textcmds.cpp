// Text replacement and text insertion commands.
#include <algorithm>

#include "core/helpers.h"
#include "core/messages.h"
#include "creation/script_commands.h"
#include "creation/script_text.h"
#include "creation/script_util.h"

namespace velno {

using namespace scripttext;

// Source and destination are both resolved before anything is read. In old and new, -VIRGOLETTE-
// becomes a double quote. In each source line old is replaced case-blind before " @crlf " (blanks
// included) becomes a line break, so an @crlf brought in by new breaks the line too.
void ScriptCommands::TestoDaSost(const std::string& source, const std::string& destination,
                                 const std::string& old_in, const std::string& new_in) {
  TargetPath src, dst;
  if (!Resolve("TestoDaSost", source, PathUse::Read, &src)) return;
  if (!IsRegular(src.rel)) {
    ErrorLine("rsreplacetextfnf", root_ + source);
    return;
  }
  if (!Resolve("TestoDaSost", destination, PathUse::Remove, &dst)) return;
  const std::string old_text = ReplaceAllNoCase(old_in, "-VIRGOLETTE-", "\"");
  const std::string new_text = ReplaceAllNoCase(new_in, "-VIRGOLETTE-", "\"");
  auto content = ReadFileBeneath(root_, src.rel);
  // A source that cannot be read leaves the destination as it is.
  if (!content) return;
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(*content)) {
    std::string l = ReplaceAllNoCase(line, old_text, new_text);
    lines.push_back(ReplaceAllNoCase(l, " @crlf ", "\n"));
  }
  MakeParentOneLevel(root_, dst.rel);
  WriteFileBeneath(root_, dst.rel, JoinLines(lines));
}

void ScriptCommands::TestoDaSostWild(const std::string& pattern, const std::string& destination,
                                     const std::string& old_text, const std::string& new_text) {
  size_t slash = pattern.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string name_pattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  size_t dslash = destination.rfind('/');
  const std::string dest_folder = dslash == std::string::npos ? "" : destination.substr(0, dslash + 1);
  TargetPath dir = ResolveTargetPath(root_, folder, PathUse::Read);
  if (!dir.ok) {
    LogRefusedPath(root_, "TestoDaSost", pattern);
    return;
  }
  const auto backslashes = std::count(pattern.begin(), pattern.end(), '\\');
  for (const std::string& rel : ListFilesBeneath(root_, dir.rel)) {
    // A listed file is taken only when its path holds as many backslashes as the pattern has.
    if (std::count(rel.begin(), rel.end(), '\\') != backslashes) continue;
    const std::string name = LastPart(rel);
    if (!MatchesStar(name, name_pattern)) continue;
    if (auto text = GuardedMsgOrNone("rsmodifyingfile", "%s %s", {rel, name})) job_.Status(" " + *text);
    // Each matching file is written under the destination's folder with its own name.
    TestoDaSost(rel, dest_folder + name, old_text, new_text);
  }
}

void ScriptCommands::AggiungiTesto(const std::string& file_in, int32_t n, const std::string& text) {
  std::string file = file_in;
  for (char& c : file)
    if (c == '\\') c = '/';
  // @crlf in any case becomes |, so the text splits into lines there. A quoted run is not split,
  // and leading blanks of each added line are dropped.
  std::vector<std::string> add = SplitScriptParams(ReplaceAllNoCase(text, "@crlf", "|")).parts;
  TargetPath t;
  if (!Resolve("AggiungiTesto", file, PathUse::Remove, &t)) return;
  if (!Exists(t.rel)) {
    WriteFileBeneath(root_, t.rel, JoinLines(add));
    return;
  }
  if (n < 1) return;  // nothing to insert: the file stays as it is
  auto content = ReadFileBeneath(root_, t.rel);
  if (!content) {
    LogRefusedPath(root_, "AggiungiTesto", file_in);
    return;
  }
  std::vector<std::string> lines = SplitLines(*content);
  // n counts from 1: with three lines, n of 1 inserts at the top and n of 4 or more appends after
  // the last line.
  size_t at = std::min(static_cast<size_t>(n - 1), lines.size());
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
  WriteFileBeneath(root_, t.rel, JoinLines(lines));
}

}  // namespace velno
