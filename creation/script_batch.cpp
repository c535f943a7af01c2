// Batch tool, value and settings-file commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "creation/script_commands.h"
#include "creation/script_text.h"
#include "creation/script_util.h"

namespace velno {

using namespace scripttext;

namespace {

// A field given in quotes reaches the tool without them.
std::string Unquote(const std::string& f) {
  // Strips one pair of quotes only when the field starts and ends with the same quote sign: "a b"
  // in double quotes gives a b, while a field opening with ' and closing with " is passed on as it
  // is. A single quote character alone is also kept.
  if (f.size() >= 2 && (f[0] == '"' || f[0] == '\'') && f.back() == f[0]) return f.substr(1, f.size() - 2);
  return f;
}

}  // namespace

bool BatchValueAllowed(const std::string& value) {
  // regex_match needs the whole value to match, and + needs at least one character, so an empty
  // value is refused: {1a2b}.x passes, a b fails.
  static const std::regex allowed("[A-Za-z0-9{}._-]+");
  return std::regex_match(value, allowed);
}

void ScriptCommands::EseguiBatch(const std::string& folder, const std::string& tool, const std::string& command_line,
                                 const std::string& output_in) {
  // Writes the refusal to error.log beneath the root and to the daily log. It returns void, so
  // return refuse(...) ends the line with nothing run.
  auto refuse = [&](const std::string& why) {
    const LogLine line("EseguiBatch: %s: %s %s", {why, tool, command_line});
    AppendErrorLogBeneath(root_, line);
    TryWriteLog(line);
  };
  if (tool != "bcdedit.exe" && tool != "gsar.exe") return refuse("tool refused");
  SplitResult split = SplitFields(command_line);
  std::vector<std::string> fields = split.parts;
  // The first field must be the tool itself. For example, gsar.exe -sold -rnew file.txt with tool
  // gsar.exe passes, while an empty line, one whose split is not closed, or one starting with
  // another name is refused.
  if (!split.closed || fields.empty() || fields[0] != tool) return refuse("command line refused");
  TargetPath work;
  if (!Resolve("EseguiBatch", folder, PathUse::Write, &work)) return;
  const std::string workdir = work.full;

  const std::string tool_rel = "tools/" + tool;
  struct stat st;
  // When the tool is not yet under ProgramFolder, 7z extracts it from VELNO_1 into tools,
  // answering yes to every prompt. The run's result is not checked here.
  if (!StatBeneath(ProgramFolder, tool_rel, &st)) {
    ProcessOptions opts;
    opts.workdir = ProgramFolder;
    opts.err = Stream::ToStdout;
    RunProcess(ProgramPath("7z"), {"e", "VELNO_1", "-y", "-ssc-", tool, "-otools"}, opts);
  }

  std::string output = output_in;
  // Waits while a file of the working folder named by a field is in use.
  auto wait_for = [&](const std::string& name) {
    // Fields are unquoted and resolved below the working folder for reading. A name that is
    // refused, empty or missing is not waited on.
    TargetPath t = ResolveTargetPath(root_, JoinRel(work.rel, Unquote(name)), PathUse::Read);
    if (t.ok && !t.rel.empty() && Exists(t.rel)) WaitNotInUse(t.full, 100);
  };
  if (tool == "bcdedit.exe") {
    // For bcdedit, the field before each /set, /copy or /enum (in any case) names the store file
    // to wait on: /store BCD /set ... waits for BCD. /copy makes the output file identifier, so
    // that the new entry's identifier is read back after the run.
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string low = LowerAscii(fields[i]);
      if (low == "/set" || low == "/copy" || low == "/enum") {
        if (i >= 2) wait_for(fields[i - 1]);
        if (low == "/copy") output = "identifier";
      }
    }
  } else if (fields.size() > 1) {
    // For gsar, the last field is the file it edits.
    wait_for(fields.back());
  }

  TargetPath out;
  if (!output.empty()) {
    // The output file is emptied before the run, and a refused path ends the line before the tool
    // starts.
    if (!Resolve("EseguiBatch", JoinRel(work.rel, output), PathUse::Remove, &out)) return;
    WriteFileBeneath(root_, out.rel, "");
  }
  WriteLog("Executing batch with %s", {tool});
  std::vector<std::string> args;
  for (size_t i = 1; i < fields.size(); ++i) args.push_back(Unquote(fields[i]));
  std::string text;
  try {
    ProcessOptions opts;
    // With no folder given, the tool runs in ProgramFolder rather than in the resolved working
    // folder.
    opts.workdir = folder.empty() ? ProgramFolder : workdir;
    opts.err = Stream::ToStdout;
    Process p = Process::Start(ProgramPath(tool_rel), args, opts);
    // Reads in 100 ms steps until ReadChunk gives no value. Because standard error goes to
    // standard output, the captured text holds both.
    for (;;) {
      std::optional<std::string> chunk = p.ReadChunk(std::chrono::milliseconds(100));
      if (!chunk) break;
      text += *chunk;
    }
    p.Wait();
  } catch (const ProcessError& e) {
    WriteLog("Batch not started: %s", {e.what()});
  }
  if (!output.empty()) {
    WriteFileBeneath(root_, out.rel, text + "\n");
    WaitNotInUse(out.full, 100);
  }
  WriteLog("Batch ended");
  if (output == "identifier") ReadBatchIdentifier(work.rel);
}

// Takes the text between the first { and the next } on the first line that has both: copied to
// {a1-b2}. gives a1-b2. The file is removed and forgotten from the tree even when no line matches,
// and ValoreIdentifier is then kept.
void ScriptCommands::ReadBatchIdentifier(const std::string& folder_rel) {
  const std::string rel = JoinRel(folder_rel, "identifier");
  if (!IsRegular(rel)) return;
  if (auto content = ReadFileBeneath(root_, rel)) {
    for (const std::string& line : SplitLines(*content)) {
      size_t open = line.find('{');
      if (open == std::string::npos) continue;
      size_t close = line.find('}', open + 1);
      if (close == std::string::npos) continue;
      job_.ValoreIdentifier = line.substr(open + 1, close - open - 1);
      break;
    }
  }
  RemoveFileBeneath(root_, rel);
  job_.Tree.Forget(root_, rel);
}

void ScriptCommands::PrendiValore(const std::string& file, const std::string& kind) {
  TargetPath t;
  if (!Resolve("PrendiValore", file, PathUse::Read, &t)) return;
  if (!IsRegular(t.rel)) {
    ErrorLine("rsprendivalorefnf", root_ + file);
    return;
  }
  auto content = ReadFileBeneath(root_, t.rel);
  if (!content) return;
  for (const std::string& line : SplitLines(*content)) {
    // Only lines starting with kind are searched, from index 5 onward: identifier {x1} gives x1.
    // The values default and bootmgr are skipped. Since the loop never breaks, the last matching
    // line wins.
    if (!StartsWith(line, kind) || line.size() < 6) continue;
    size_t open = line.find('{', 5);
    if (open == std::string::npos) continue;
    size_t close = line.find('}', open + 1);
    if (close == std::string::npos) continue;
    std::string value = line.substr(open + 1, close - open - 1);
    if (value == "default" || value == "bootmgr") continue;
    if (kind == "device") job_.ValoreDevice = value;
    if (kind == "identifier") job_.ValoreIdentifier = value;
  }
}

void ScriptCommands::ScriviIni(const std::string& file, const std::string& section, const std::string& key,
                               const std::string& value) {
  TargetPath t;
  if (!Resolve("ScriviIni", file, PathUse::Remove, &t)) return;
  const std::string pair = key + "=" + value;
  // A file that does not exist yet gets just the section header and the pair.
  if (!Exists(t.rel)) {
    WriteFileBeneath(root_, t.rel, "[" + section + "]\n" + pair + "\n");
    return;
  }
  auto content = ReadFileBeneath(root_, t.rel);
  if (!content) {
    LogRefusedPath(root_, "ScriviIni", file);
    return;
  }
  std::vector<std::string> out;
  bool in_section = false, written = false;
  for (const std::string& line : SplitLines(*content)) {
    std::string l = line;
    if (!l.empty() && l[0] == '[') {
      // The section name is the text between the first and the last character, so [boot] gives
      // boot.
      std::string name = l.size() >= 2 ? l.substr(1, l.size() - 2) : "";
      if (name == section) {
        in_section = true;
      } else {
        // Leaving the section without a match puts the pair just before the next header.
        if (in_section && !written) {
          out.push_back(pair);
          written = true;
        }
        in_section = false;
      }
    }
    // Any line of the section that starts with key and is longer than it is replaced by the pair.
    if (in_section && l.size() > key.size() && StartsWith(l, key)) {
      l = pair;
      written = true;
    }
    out.push_back(l);
  }
  // When the file ends inside the section, the pair is appended there; otherwise a new section is
  // appended with it.
  if (!written) {
    if (!in_section) out.push_back("[" + section + "]");
    out.push_back(pair);
  }
  WriteFileBeneath(root_, t.rel, JoinLines(out));
}

void ScriptCommands::DeleteINI(const std::string& file, const std::string& section, const std::string& key) {
  TargetPath t;
  if (!Resolve("DeleteINI", file, PathUse::Remove, &t)) return;
  if (!IsRegular(t.rel)) {
    ErrorLine("rsdeleteininf", root_ + file);
    return;
  }
  auto content = ReadFileBeneath(root_, t.rel);
  if (!content) return;
  std::vector<std::string> lines = SplitLines(*content);
  bool in_section = false;
  for (std::string& l : lines) {
    if (!l.empty() && l[0] == '[') in_section = (l.size() >= 2 ? l.substr(1, l.size() - 2) : "") == section;
    // Matching lines are emptied rather than dropped, so the file keeps its line count.
    if (in_section && l.size() > key.size() && StartsWith(l, key)) l.clear();
  }
  WriteFileBeneath(root_, t.rel, JoinLines(lines));
}

}  // namespace velno
