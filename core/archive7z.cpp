/*
 * Wraps the 7z binary of the program folder. Run7z and RunQuiet run programs there, turning start
 * failures and signals into a -1 status or silence. ExtractArchive and ExtractFiles pass argument
 * lists. ListArchive matches lines of a plain listing, while ListArchiveMembers runs the technical
 * listing and hands its text to ParseTechnicalListing.
 */
#include "core/archive7z.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"

namespace velno {

namespace {

std::string SevenZip() { return ProgramPath("7z"); }

int Run7z(const std::vector<std::string>& args, Stream out = Stream::Discard, std::string* output = nullptr) {
  ProcessOptions opts;
  opts.workdir = ProgramFolder;
  opts.out = out;
  // When output is captured, stderr is merged into it.
  if (out == Stream::Capture) opts.err = Stream::ToStdout;
  try {
    ProcessResult r = RunProcess(SevenZip(), args, opts);
    if (output) *output = std::move(r.output);
    // A run ended by a signal reports -1, the same as one that could not start.
    return r.signal ? -1 : r.exit_code;
  } catch (const ProcessError&) {
    return -1;
  }
}

// Exit status and start failures are both ignored.
void RunQuiet(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.workdir = ProgramFolder;
  opts.out = Stream::Discard;
  try {
    RunProcess(program, args, opts);
  } catch (const ProcessError&) {
  }
}

std::string CollapseSlashes(std::string s) {
  // Removes one slash per pass, so "a///b" becomes "a//b" and then "a/b".
  for (size_t p; (p = s.find("//")) != std::string::npos;) s.erase(p, 1);
  return s;
}

// The archive path with its file name cut before the first "." of the name.
std::string FolderOfArchive(const std::string& archive) {
  size_t slash = archive.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  // The search starts after the last slash, so "/p/v1.2/upd.tar.gz" gives "/p/v1.2/upd".
  size_t dot = archive.find('.', start);
  return dot == std::string::npos ? archive : archive.substr(0, dot);
}

// lstat, so a link to a folder counts as no folder.
bool IsDirectoryNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int ExtractArchive(const std::string& command, const std::string& archive_in, const std::string& mask,
                   const std::string& target_in, bool delete_after, const ArchiveSink* sink) {
  const std::string archive = CollapseSlashes(archive_in);
  // Compared after collapsing, so "/p//regole.zip" is also recognised.
  const bool is_answer = archive == ProgramPath("regole.zip");
  auto panel = [&](const std::string& text) {
    if (sink && sink->panel) sink->panel(text, 1);
  };
  if (is_answer) panel(Msg("rscheckforupdate"));
  TryWriteLog("Procedure: extract archive %s", {archive});
  if (is_answer) {
    struct stat st;
    // The size is logged only when the archive can be stat'ed.
    if (::stat(archive.c_str(), &st) == 0) {
      TryWriteLog("--- FILE UPDATE regole.zip SIZE (%s)", {FormatByteSize(static_cast<double>(st.st_size))});
      panel(Msg("rsloadupdate"));
    }
  }
  RunQuiet("chmod", {"a+rx", SevenZip()});
  // With an empty target the option becomes "-o" plus the archive path itself.
  const std::string target = target_in.empty() ? archive : target_in;
  if (sink && sink->report) sink->report(LogLine("%s%s", {MsgWords("rsextractingfrom"), archive}));

  std::vector<std::string> args = {command, archive, "-y", "-ssc-"};
  if (!mask.empty()) args.push_back(mask);
  args.push_back("-o" + target);
  const int code = Run7z(args);

  // Open what was extracted to all users: writable by the owner only, links
  // inside are not followed (chmod -R without -L).
  const std::string folder = FolderOfArchive(archive);
  if (IsDirectoryNoFollow(folder)) RunQuiet("chmod", {"-R", "u+rwX,go+rX", folder + "/"});

  // Any other status, including -1, keeps the archive.
  if (delete_after && (code == 0 || code == 1)) std::remove(archive.c_str());
  return code;
}

int ExtractFiles(const std::string& archive, const std::string& mask, const std::string& folder) {
  return Run7z({"e", archive, "-y", "-ssc-", "-o" + folder, mask, "-r"});
}

bool ListArchive(const std::string& name, const std::string& archive) {
  ProcessOptions opts;
  opts.workdir = ProgramFolder;
  opts.err = Stream::ToStdout;
  bool found = false;
  std::string pending;
  const std::string lowered = LowerAscii(name);
  try {
    RunProcessChunks(SevenZip(), {"l", archive}, opts, [&](std::string_view chunk) {
      pending.append(chunk);
      size_t start = 0;
      // Each complete line is tested; once found is true, the loop goes on only to consume lines.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (!found && LowerAscii(std::string_view(pending).substr(start, nl - start)).find(lowered) !=
                          std::string::npos)
          found = true;
      }
      // An unfinished last line stays in pending for the next chunk.
      pending.erase(0, start);
    });
  } catch (const ProcessError&) {
    return false;
  }
  return found;
}

void ListSubFolders(const std::string& folder, std::vector<std::string>& list) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // folder + name needs folder to end with "/".
    if (IsDirectoryNoFollow(folder + name)) list.push_back(folder + name);
  }
  ::closedir(dir);
}

ArchiveListing ParseTechnicalListing(const std::string& output) {
  ArchiveListing listing;
  std::istringstream in(output);
  std::string line;
  bool in_members = false;
  ArchiveMember* cur = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!in_members) {
      // Before this separator only the first "Type = " line of the archive block is taken.
      if (line == "----------") {
        in_members = true;
      } else if (line.rfind("Type = ", 0) == 0 && listing.type.empty()) {
        listing.type = line.substr(7);
      }
      continue;
    }
    // A blank line ends a member block, so later keys are ignored until the next Path.
    if (line.empty()) {
      cur = nullptr;
      continue;
    }
    size_t eq = line.find(" = ");
    // A line without " = ", such as "Comment =", yields the trimmed text before "=" as key and an
    // empty value.
    std::string key = eq == std::string::npos ? Trim(line.substr(0, line.find('='))) : line.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 3);
    if (key == "Path") {
      listing.members.emplace_back();
      cur = &listing.members.back();
      cur->path = value;
      continue;
    }
    if (!cur) continue;
    if (key == "Folder") {
      if (value == "+") cur->folder = true;
    } else if (key == "Size") {
      // A value that is no decimal number in range gives -1.
      const auto size = ReadDecimal(value, 0, INT64_MAX);
      cur->size = size ? static_cast<long long>(*size) : -1;
    } else if (key == "Attributes") {
      // Windows letters ("D" for a folder), then a Unix mode such as
      // "-rw-r--r--" or "lrwxrwxrwx" whose first character names the kind.
      std::istringstream words(value);
      std::string word, mode;
      while (words >> word) {
        if (word.size() == 1 && word == "D") cur->folder = true;
        // Ten characters is the length of a Unix mode such as "-rw-r--r--"; the last such word
        // wins.
        if (word.size() == 10) mode = word;
      }
      if (!mode.empty()) {
        switch (mode[0]) {
          case 'd': cur->folder = true; break;
          case 'l': cur->link = true; break;
          case '-': case '0': break;
          // Any other first character, such as 'c', 'b', 'p' or 's', marks a special member.
          default: cur->special = true; break;
        }
      }
    } else if ((key == "Symbolic Link" || key == "Hard Link" || key == "Link") && !Trim(value).empty()) {
      cur->link = true;
    }
  }
  return listing;
}

bool ListArchiveMembers(const std::string& archive, ArchiveListing& listing) {
  // Cleared first so a failure leaves an empty listing.
  listing = {};
  std::string output;
  // Only status 0 counts; status 1 with warnings also returns false.
  if (Run7z({"l", "-slt", archive}, Stream::Capture, &output) != 0) return false;
  listing = ParseTechnicalListing(output);
  return true;
}

}  // namespace velno
