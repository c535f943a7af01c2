#include "creation/extract7z.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/job_folder.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/output_lines.h"
#include "core/process.h"
#include "core/shown_path.h"
#include "core/target_path.h"
#include "creation/image_source.h"
#include "creation/script_text.h"

namespace velno {

using namespace scripttext;

namespace {

constexpr auto kReadWait = std::chrono::milliseconds(100);

bool IsToolsArchive(const std::string& archive) { return ContainsNoCase(archive, "VELNO_1"); }

void ErrorLine(const std::string& root, const std::string& message, const std::string& arg) {
  if (auto line = GuardedLineOrNone(message, "%s", {arg})) AppendErrorLogBeneath(root, *line);
}

// A run that extracted nothing sound: one line, naming the item, in the
// target's error.log, the daily log and the report, counted on the job (which
// then ends unbuilt).
void ExtractionFailed(CreateJob& job, const std::string& root, const std::string& archive, const std::string& why) {
  job.ImageFailed(root, GuardedMsg("rsextractfailed", "%s %s", "Extract: %s not extracted: %s", {archive, why}));
}

// Why the archiver must not be given this archive ("" when it may): the link
// rule, then only a regular file that holds something is an image (a FIFO or
// a device would keep the archiver waiting).
std::string NotAnImage(const create::OpenedImage& image) { return image.Refusal(); }

// Why a finished run failed ("" when it did not): 7z's fatal statuses (2 and
// above: a damaged or unreadable archive, a CRC error, a full disk) and a run
// ended by a signal; status 1 is a warning, whose text reaches the report.
// A run the job's own Abort ended (7z then says 255) is no failure of the image.
std::string RunFailure(const CreateJob& job, int code) {
  if (job.Aborted()) return "";
  if (code >= 2) return "7z exit status " + std::to_string(code);
  if (code < 0) return "7z did not end normally";
  return "";
}

// The name under which 7z reads an opened image: a link, in a private folder
// made in the job's temporary folder (both the job's own, mode 0700), named
// as the image and pointing at /proc/self/fd/N, which the child resolves to
// the descriptor it inherits. 7z gets it below the held folder's ToolPath(),
// never through the system's temporary folder. 7z names the single file of a
// gzip, bzip2 or xz image after the image, so the image's own name is kept;
// no other name of the image is looked up. Without the folder,
// /proc/self/fd/N itself.
class ArchiverName {
 public:
  ArchiverName(CreateJob& job, const create::OpenedImage& image) : name_(image.ProcPath()) {
    if (name_.empty()) return;
    // 7z repeats the name in its own lines: they name the image the user chose.
    shown_ = ShownAs(name_, ShownPaths(image.Path()));
    job_folder_ = job.TemporaryFolder();
    if (!job_folder_) return;
    HeldFolder folder = HeldFolder::MakeOwn(job_folder_->Folder(), "velno-image-");
    if (!folder) return;
    const std::string folder_name = folder.Path().substr(folder.Path().rfind('/') + 1);
    std::string base = image.Path().substr(image.Path().rfind('/') + 1);
    if (base.empty() || base == "." || base == "..") base = "image";
    if (::symlinkat(name_.c_str(), folder.Fd(), base.c_str()) != 0) {
      job_folder_->Folder().RemoveTree(folder_name);
      return;
    }
    name_ = folder.ToolPath(base);
    folder_ = std::move(folder);
    folder_name_ = folder_name;
    shown_ = ShownAs(name_, ShownPaths(image.Path()));
  }
  ~ArchiverName() {
    if (folder_) job_folder_->Folder().RemoveTree(folder_name_);
  }
  ArchiverName(const ArchiverName&) = delete;
  ArchiverName& operator=(const ArchiverName&) = delete;
  const std::string& Get() const { return name_; }

 private:
  std::shared_ptr<JobFolder> job_folder_;
  HeldFolder folder_;
  std::string folder_name_;
  std::string name_;
  ShownAs shown_;
};

// The program's own 7z is readable and runnable by all; a link there is left alone.
void MakeArchiverRunnable() {
  struct stat st;
  if (StatBeneath(ProgramFolder, "7z", &st) && S_ISREG(st.st_mode))
    ChmodBeneath(ProgramFolder, "7z", (st.st_mode & 07777) | 0555);
}

}  // namespace

int RunArchiver(CreateJob& job, const std::vector<std::string>& args,
                const std::function<void(const std::string&)>& on_chunk, const std::vector<int>& keep_fds) {
  if (job.Aborted()) return -1;
  ProcessOptions opts;
  opts.workdir = ProgramFolder;
  opts.err = Stream::ToStdout;
  opts.keep_fds = keep_fds;
  Process p = Process::Start(ProgramPath("7z"), args, opts);
  WatchedChild watched(job, p.Pid());
  for (;;) {
    std::optional<std::string> chunk = p.ReadChunk(kReadWait);
    if (!chunk) break;
    if (!chunk->empty()) on_chunk(*chunk);
  }
  return p.Wait();
}

namespace {

// 7z reads a mask beginning with "-" as a switch and one beginning with "@" as
// a list file to read masks from: a script's mask is never either.
bool MaskRefused(const std::string& mask) { return !mask.empty() && (mask[0] == '-' || mask[0] == '@'); }

void ExtractingStatus(CreateJob& job, const std::string& archive, const std::string& mask) {
  if (auto text = GuardedMsgOrNone("rsextracting", "%s %s", {ShownPaths(archive), mask})) job.Panel(*text, 1);
}

// A part of a mask that names one entry as it stands: no wildcard, no
// backslash (which 7z may read as a separator), no "." or "..", plain ASCII
// (7z compares other letters in a case that our comparison does not know).
bool PlainPart(const std::string& part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (unsigned char c : part)
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c >= 0x80) return false;
  return true;
}

std::string JoinRel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// The entries of root/rel whose names equal name ignoring letter case (7z
// runs with -ssc-, so a mask's part may name an entry in another case).
std::vector<std::string> ChildrenNoCase(const std::string& root, const std::string& rel, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(RootWithSlash(root) + rel, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string child = it->path().filename().string();
    if (EqualsNoCase(child, name)) out.push_back(child);
  }
  return out;
}

// Opens to all users what one "x" run with mask laid below root/rel: the
// entries the mask's leading plain parts name, with their trees, and the
// folders on the way. False when that cannot be told (a wildcard first, a
// part the folder does not show): the caller opens the whole folder.
bool OpenMaskToAll(const std::string& root, const std::string& rel, const std::string& mask) {
  std::vector<std::string> parts;
  for (const auto& p : std::filesystem::path(mask))
    if (!p.empty() && p != "/") parts.push_back(p.string());
  if (parts.empty() || !PlainPart(parts[0])) return false;
  std::string here = rel;
  std::vector<std::string> folders;  // the folders on the way, opened alone
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!PlainPart(parts[i])) {
      // The rest matches by wildcard below here: this folder's whole tree.
      for (const std::string& f : folders) OpenTreeToAllBeneath(root, f, 0);
      OpenTreeToAllBeneath(root, here);
      return true;
    }
    const std::vector<std::string> found = ChildrenNoCase(root, here, parts[i]);
    if (found.empty()) return false;
    if (i + 1 == parts.size()) {
      for (const std::string& f : folders) OpenTreeToAllBeneath(root, f, 0);
      OpenTreeToAllBeneath(root, here, 0);
      for (const std::string& name : found) OpenTreeToAllBeneath(root, JoinRel(here, name));
      return true;
    }
    if (found.size() != 1) return false;
    folders.push_back(here);
    here = JoinRel(here, found[0]);
  }
  return false;
}

}  // namespace

void OpenLaidToAll(const std::string& root, const std::string& rel, const std::string& command,
                   const std::vector<std::string>& masks) {
  if (command == "e") {
    // Flat: the folder and its own entries, never the trees beneath them.
    OpenTreeToAllBeneath(root, rel, 1);
    return;
  }
  for (const std::string& mask : masks)
    if (!OpenMaskToAll(root, rel, mask)) {
      OpenTreeToAllBeneath(root, rel);
      return;
    }
}

std::string ReplacePathUsb(const std::string& path, const std::string& target_root) {
  if (!ContainsNoCase(path, "Path_USB")) return path;
  std::string out = ReplaceAllNoCase(path, "Path_USB", target_root);
  return ReplaceAll(out, target_root + "/", target_root);
}

int64_t ExtractedSizeOfLine(const std::string& line) {
  if (!StartsWith(line, "Size:")) return -1;
  std::string digits;
  for (char c : line.substr(5))
    if (c != ' ' && c != '\t' && c != '\r') digits += c;
  const std::optional<uint64_t> n = ReadDecimal(digits, 0, INT64_MAX);
  return n ? static_cast<int64_t>(*n) : -1;
}

void SizeReader::Feed(const std::string& chunk) {
  pending_ += chunk;
  size_t start = 0;
  for (;;) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    Line(pending_.substr(start, nl - start));
    start = nl + 1;
  }
  pending_.erase(0, start);
}

void SizeReader::Finish() { pending_.clear(); }

void SizeReader::Line(const std::string& line) {
  if (!StartsWith(line, "Size") || job_.ItemSize == 0) return;
  // A "Size" line that is not the summary ("Size = N" of an entry's details) counts nothing.
  if (!StartsWith(line, "Size:")) return;
  int64_t n = ExtractedSizeOfLine(line);
  if (n >= 0) job_.ItemExtracted += n;
  int64_t value = job_.ItemExtracted >= job_.ItemSize ? job_.ItemSize - 1 : job_.ItemExtracted;
  job_.ProgressMain(job_.ItemBarValue(value));
  if (job_.DirectExtraction && !job_.AlreadyOnDrive && n >= 0) job_.UsedSpace(n);
  job_.ProgressFile((job_.BytesDone + value) / 1000);
}

std::vector<std::string> LargeWimNames(const std::string& listing) {
  std::vector<std::string> out;
  for (std::string line : SplitLines(listing)) {
    // Fields at blanks; the name is the rest of the line after the fifth field.
    size_t pos = 0;
    std::vector<std::string> fields;
    while (fields.size() < 5) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      if (pos >= line.size()) break;
      size_t end = line.find(' ', pos);
      if (end == std::string::npos) end = line.size();
      fields.push_back(line.substr(pos, end - pos));
      pos = end;
    }
    if (fields.size() < 5) continue;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::string name = line.substr(pos);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name.empty()) continue;
    std::string low = LowerAscii(name);
    if (!StartsWith(low, "sources/") && !StartsWith(low, "sources\\")) continue;
    const std::optional<uint64_t> bytes = ReadDecimal(fields[3]);
    if (bytes && *bytes > kFat32MaxFile) out.push_back(name);
  }
  return out;
}

bool FindLargeWimFiles(CreateJob& job, const create::OpenedImage& image) {
  std::string listing;
  const ArchiverName name(job, image);
  RunArchiver(job, {"l", name.Get(), "-ssc-", "sources/*.wim"}, [&](const std::string& c) { listing += c; },
              {image.Fd()});
  bool result = true;
  for (const std::string& name : LargeWimNames(listing)) {
    result = false;
    const LogLine text("%s contain file %s greater than 4gb!", {image.Path(), name});
    WriteLog(text);
    WriteCriticalLog(text);
    job.Report(text);
  }
  return result;
}

bool Extract7z(CreateJob& job, const std::string& archive, const std::string& command, const std::string& masks,
               const std::string& destination) {
  return Extract7z(job, *create::OpenImage(ReplacePathUsb(archive, job.TargetRoot())), command, masks, destination);
}

bool Extract7z(CreateJob& job, const create::OpenedImage& image, const std::string& command, const std::string& masks,
               const std::string& destination) {
  const std::string root = job.TargetRoot();
  bool result = true;
  MakeArchiverRunnable();
  const std::string& archive = image.Path();
  if (command != "x" && command != "e") {
    AppendErrorLogBeneath(root, "Extract: command refused: %s", {command});
    TryWriteLog("Extract: command refused: %s", {command});
    return true;
  }
  std::vector<std::string> list = SplitFields(masks).parts;
  for (const std::string& m : list) {
    if (MaskRefused(m)) {
      AppendErrorLogBeneath(root, "Extract: mask refused: %s", {m});
      TryWriteLog("Extract: mask refused: %s", {m});
      return true;
    }
  }
  if (image.Missing()) {
    ErrorLine(root, "rsextractfnf", archive);
    return true;
  }
  if (const std::string why = NotAnImage(image); !why.empty()) {
    ExtractionFailed(job, root, archive, why);
    return true;
  }
  const bool usb = job.UsbMode();
  std::vector<std::string> laid;  // the masks extracted into the target root
  for (const std::string& mask : list) {
    if (usb && job.FileSystem == "FAT32" && ContainsNoCase(mask, "sources") && !FindLargeWimFiles(job, image)) {
      result = false;
      break;
    }
    const std::string base = (!usb || mask[0] != '.') ? root : job.DriveRoot();
    if (base == root) laid.push_back(mask);
    std::string out = base;
    if (!destination.empty()) {
      TargetPath dest = ResolveTargetPath(base, destination, PathUse::Write);
      if (!dest.ok) {
        LogRefusedPath(root, "Extract", destination);
        return true;
      }
      MakeDirsBeneath(base, dest.rel);
      out = dest.full + "/";
    }
    ExtractingStatus(job, archive, mask);
    const bool quiet = IsToolsArchive(archive);
    if (!quiet) job.Report(LogLine(MsgWords("rsextractingfrom")) + LogLine("%s", {archive}));
    SizeReader sizes(job);
    // Each line the archiver prints is one report line, whatever its chunks.
    OutputLines lines([&](const std::string& line) { job.Report("%s", {line}); });
    // 7z reads the file that was opened and checked, never the path again.
    const ArchiverName name(job, image);
    const int code = RunArchiver(
        job, {command, name.Get(), "-y", "-ssc-", mask, "-o" + out},
        [&](const std::string& chunk) {
          sizes.Feed(chunk);
          if (!quiet) lines.Feed(chunk);
        },
        {image.Fd()});
    lines.Finish();
    if (const std::string why = RunFailure(job, code); !why.empty()) {
      ExtractionFailed(job, root, archive, why);
      break;
    }
  }
  job.Panel("", 1);
  // Only what these runs laid is opened, not the rest of the tree.
  if (!destination.empty()) {
    TargetPath dest = ResolveTargetPath(root, destination, PathUse::Write);
    if (dest.ok) OpenLaidToAll(root, dest.rel, command, laid);
  } else if (!job.DirectExtraction) {
    // The working tree; a drive written directly keeps the modes its mount gives.
    OpenLaidToAll(job.TempFolder, "", command, laid);
  }
  return result;
}

void Extract7zTree(CreateJob& job, const create::OpenedImage& image, const std::string& command,
                   const std::string& masks, const std::string& destination_folder, const std::vector<int>& keep_fds) {
  const std::string root = job.TargetRoot();
  const std::string& archive = image.Path();
  if (image.Missing()) {
    ErrorLine(root, "rsextractfnf", archive);
    return;
  }
  if (const std::string why = NotAnImage(image); !why.empty()) {
    ExtractionFailed(job, root, archive, why);
    return;
  }
  if (command != "x" && command != "e") {
    AppendErrorLogBeneath(root, "IsoHybrid: command refused: %s", {command});
    return;
  }
  for (const std::string& mask : SplitFields(masks).parts) {
    if (MaskRefused(mask)) {
      AppendErrorLogBeneath(root, "IsoHybrid: mask refused: %s", {mask});
      continue;
    }
    ExtractingStatus(job, archive, mask);
    SizeReader sizes(job);
    OutputLines lines([&](const std::string& line) { job.Report("%s", {line}); });
    const ArchiverName name(job, image);
    std::vector<int> fds = keep_fds;
    fds.push_back(image.Fd());
    // The unpacked files stay the job's: the folder is never opened to others.
    const int code =
        RunArchiver(job, {command, name.Get(), "-y", "-ssc-", mask, "-o" + RootWithSlash(destination_folder)},
                    [&](const std::string& chunk) {
                      sizes.Feed(chunk);
                      lines.Feed(chunk);
                    },
                    fds);
    lines.Finish();
    if (const std::string why = RunFailure(job, code); !why.empty()) {
      ExtractionFailed(job, root, archive, why);
      break;
    }
  }
  job.Panel("", 1);
}

}  // namespace velno
