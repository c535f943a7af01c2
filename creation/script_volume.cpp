// Volume label and identifier commands.
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "creation/script_commands.h"
#include "creation/script_text.h"
#include "creation/script_util.h"

namespace velno {

using namespace scripttext;

// Each line with more than two fields whose first field contains append in any case is rebuilt.
// Any field starting with prefix gets value after the prefix, and the old rest goes to
// job_.ReplacedLabel for SostituisciVolume; when several fields match, the last one wins.
void ScriptCommands::CercaVolume(const std::string& file, const std::string& prefix, const std::string& value) {
  WriteLog("ChangeVolumLabel \\%s %s %s", {file, prefix, value});
  TargetPath t;
  if (!Resolve("CercaVolume", file, PathUse::Read, &t)) return;
  if (!IsRegular(t.rel)) {
    ErrorLine("rserrorchangevolumlabel", root_ + file);
    return;
  }
  auto content = ReadFileBeneath(root_, t.rel);
  if (!content) return;
  std::vector<std::string> lines = SplitLines(*content);
  for (std::string& line : lines) {
    std::vector<std::string> fields = SplitFields(line).parts;
    if (fields.size() <= 2 || !ContainsNoCase(fields[0], "append")) continue;
    // With prefix "label=" and value "X", "append a label=OLD" becomes "  append a label=X " and
    // ReplacedLabel becomes "OLD". Rebuilt lines lose their spacing, and other lines stay as read.
    std::string rebuilt = "  ";
    for (std::string& f : fields) {
      if (StartsWith(f, prefix)) {
        job_.ReplacedLabel = f.substr(prefix.size());
        f = prefix + value;
      }
      rebuilt += f + " ";
    }
    line = rebuilt;
  }
  WriteFileBeneath(root_, t.rel, JoinLines(lines));
}

void ScriptCommands::CercaVolumeWild(const std::string& pattern, const std::string& prefix, const std::string& value) {
  size_t slash = pattern.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash);
  const std::string name_pattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  TargetPath dir = ResolveTargetPath(root_, folder, PathUse::Read);
  if (!dir.ok) {
    LogRefusedPath(root_, "CercaVolume", pattern);
    return;
  }
  // Unlike the text form, no backslash count filters the listed files.
  for (const std::string& rel : ListFilesBeneath(root_, dir.rel)) {
    if (!MatchesStar(LastPart(rel), name_pattern)) continue;
    if (auto text = GuardedMsgOrNone("rschangingfile", "%s", {root_ + rel})) job_.Status(" " + *text);
    CercaVolume(rel, prefix, value);
  }
}

// This needs job_.ReplacedLabel from an earlier CercaVolume. Lines whose first field is exactly
// linux or search get that label replaced case-blind by new_text.
void ScriptCommands::SostituisciVolume(const std::string& file, const std::string& new_text) {
  TargetPath t;
  if (!Resolve("SostituisciVolume", file, PathUse::Read, &t)) return;
  if (!IsRegular(t.rel)) {
    ErrorLine("rserrorchangevolumlabel", root_ + file);
    return;
  }
  auto content = ReadFileBeneath(root_, t.rel);
  if (!content) return;
  std::vector<std::string> lines = SplitLines(*content);
  for (std::string& line : lines) {
    std::vector<std::string> fields = SplitFields(line).parts;
    if (fields.empty()) continue;
    std::string first = Trim(fields[0]);
    // An empty label leaves the line unchanged, because ReplaceAllNoCase returns the text as it is
    // for an empty pattern.
    if (first == "linux" || first == "search") line = ReplaceAllNoCase(line, job_.ReplacedLabel, new_text);
  }
  WriteFileBeneath(root_, t.rel, JoinLines(lines));
}

void ScriptCommands::CopyIDFromFile(const std::string& origin, const std::string& destination) {
  std::string uuid;
  TargetPath from;
  if (!Resolve("CopyIDFromFile", origin, PathUse::Read, &from)) return;
  if (IsRegular(from.rel)) {
    WriteLog("Found file origin= %s", {origin});
    auto content = ReadFileBeneath(root_, from.rel);
    for (const std::string& line : content ? SplitLines(*content) : std::vector<std::string>{}) {
      size_t pos = LowerAscii(line).find("uuid=");
      if (pos == std::string::npos) continue;
      // Removing every copy of the text before uuid= leaves rest starting at the token, which is
      // kept up to and including its first blank: "root uuid=ab quiet" gives "uuid=ab ". A token
      // ending the line has no blank, so uuid stays empty and the destination is never touched.
      std::string rest = ReplaceAll(line, line.substr(0, pos), "");
      size_t blank = rest.find(' ');
      uuid = blank == std::string::npos ? "" : rest.substr(0, blank + 1);
      WriteLog("found UUID= %s", {uuid});
      break;
    }
  }
  if (uuid.empty()) return;
  TargetPath to;
  if (!Resolve("CopyIDFromFile", destination, PathUse::Read, &to)) return;
  if (!IsRegular(to.rel)) {
    ErrorLine("rscopyiddestfnf", root_ + destination);
    return;
  }
  WriteLog("Found file destination= %s", {destination});
  auto content = ReadFileBeneath(root_, to.rel);
  if (!content) return;
  std::vector<std::string> lines = SplitLines(*content);
  // Every line is rebuilt with one blank after each field, and each UUIDdaSostituire is replaced
  // by the whole token, uuid= and the trailing blank included.
  for (std::string& line : lines) {
    std::string rebuilt;
    for (std::string f : SplitFields(line).parts) {
      if (ContainsNoCase(f, "UUIDdaSostituire")) {
        f = ReplaceAll(f, "UUIDdaSostituire", uuid);
        WriteLog("Replaced the UUID with %s", {uuid});
      }
      rebuilt += f + " ";
    }
    line = rebuilt;
  }
  WriteFileBeneath(root_, to.rel, JoinLines(lines));
}

}  // namespace velno
