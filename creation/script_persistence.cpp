// Persistence file and hybrid image commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/job_folder.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/root.h"
#include "creation/extract7z.h"
#include "creation/own_folder.h"
#include "creation/script_commands.h"
#include "creation/script_text.h"
#include "creation/script_util.h"

namespace velno {

using namespace scripttext;

namespace {

void ShowStatus(CreateJob& job, const char* message) {
  if (auto text = GuardedMsgOrNone(message, "", {})) job.Status(*text);
}

}  // namespace

void ScriptCommands::CreaPersistenza(const std::string& file, const std::string& size, const std::string& create_flag,
                                     const std::string& format_flag, bool overwrite) {
  TargetPath t;
  if (!Resolve("CreaPersistenza", file, PathUse::Remove, &t)) return;
  const std::string path = t.full;
  const std::string mb = " --> " + EscapeControls(size) + " mb";
  // The size comes from the selection list: plain decimal megabytes only.
  const std::optional<uint64_t> parsed = ReadDecimal(size, 1, 9999999);
  if (!parsed) {
    WriteLog("Persistence size not valid: %s", {size});
    ShowStatus(job_, "rspersistenceko");
    return;
  }
  const uint64_t megabytes = *parsed;
  if (job_.FileSystem == "FAT32" && megabytes >= 4096) {
    WriteLog("Persistence file too large for FAT32%s", {mb});
    ShowStatus(job_, "rspersistenceko");
    return;
  }
  struct stat st;
  const bool exists = StatBeneath(root_, t.rel, &st);
  if (exists && !overwrite) {
    WriteLog("File of persistence exit and it isn't overwritable");
    return;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    WriteLog("Persistence file not created in %s%s", {path, mb});
    ShowStatus(job_, "rspersistenceko");
    return;
  }
  if (!exists) {
    int fd = OpenBeneath(root_, t.rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) {
      WriteLog("Persistence file not created in %s%s", {path, mb});
      return;
    }
    ::close(fd);
  }
  if (create_flag != "1") return;
  WriteLog("Creating persistence file in %s%s", {path, mb});
  ShowStatus(job_, "rscreatepersistence");
  if (SudoPassword.empty()) {
    if (job_.EnsureSudoPassword)
      job_.EnsureSudoPassword();
    else
      (job_.Loop ? *job_.Loop : GuiLoop()).Sync([] { AskSudoPassword(); });
  }
  ProcessResult dd = RunAsRoot(
      "dd", {"if=/dev/zero", "of=" + path, "bs=1024k", "count=" + size, "oflag=nofollow"}, SudoPassword);
  WaitNotInUse(path, 100);
  const int64_t want = static_cast<int64_t>(megabytes) * 1048576;
  const bool made = dd.Ok() && StatBeneath(root_, t.rel, &st) && S_ISREG(st.st_mode) && st.st_size == want;
  if (!made) {
    WriteLog("Persistence not created%s", {mb});
    ShowStatus(job_, "rspersistenceko");
    RemoveFileBeneath(root_, t.rel);
    return;
  }
  WriteLog("Persistence created%s", {mb});
  ShowStatus(job_, "rspersistenceok");
  if (format_flag != "1") return;
  std::string label = LastPart(t.rel);
  size_t dot = label.rfind('.');
  if (dot != std::string::npos && dot > 0) label = label.substr(0, dot);
  if (!StatBeneath(root_, t.rel, &st) || !S_ISREG(st.st_mode)) {
    WriteLog("Persistence not formatted, not a file: %s", {path});
    return;
  }
  RunAsRoot("mke2fs", {"-F", "-L", label, path}, SudoPassword);
  WriteLog("Persistence formatted%s", {mb});
}

std::shared_ptr<JobFolder> CreateJob::TemporaryFolder(std::string* why) {
  if (!temporary_folder_) temporary_folder_ = JobFolder::Make(why);
  return temporary_folder_;
}

namespace {

// The unpack folder goes when its last holder lets it go; its record (one
// made beside an image has one) goes first.
void ForgetUnpackFolder(const std::shared_ptr<create::OwnFolder>& folder) {
  if (folder) ForgetOwnFolder(create::kHybridFolderPrefix, folder->Fd());
}

}  // namespace

void CreateJob::DropTemporaryPlaces() {
  ForgetUnpackFolder(hybrid_folder_);
  hybrid_folder_.reset();
  hybrid_beside_.clear();
  temporary_folder_.reset();
}

std::shared_ptr<create::OwnFolder> CreateJob::HybridFolder(const std::string& image_folder, std::string* why,
                                                           std::string* instead) {
  if (hybrid_folder_ && hybrid_beside_ == image_folder) return hybrid_folder_;
  // An image inside the folder held now (a hybrid image within a hybrid
  // image) is unpacked there again.
  if (hybrid_folder_ && HeldFdOfPath(image_folder) == hybrid_folder_->Fd()) return hybrid_folder_;
  ForgetUnpackFolder(hybrid_folder_);
  hybrid_folder_.reset();
  hybrid_beside_.clear();
  // Beside the image: an unpacked image is as large as the image and stays
  // on its disk, never in the system's temporary folder, often a small one
  // in memory.
  std::string refused;
  const HeldFolder beside = HeldFolder::WalkToWrite(image_folder.empty() ? "." : image_folder, &refused);
  if (beside) {
    // What a job that was killed left there goes first.
    RemoveEndedOwnFolders(beside, create::kHybridFolderPrefix);
    // The folder is noted before the unpack folder is made in it, so that
    // the next start removes one that the program's end leaves there.
    std::string unrecorded;
    if (image_folder.rfind("/proc/", 0) != 0 && !RecordUnpackFolderPlace(image_folder, &unrecorded))
      TryWriteLog("The unpack folder beside %s is not recorded: %s", {image_folder, unrecorded});
    hybrid_folder_ = create::OwnFolder::Make(beside, create::kHybridFolderPrefix, &refused);
    // Recorded with its identity: the start takes for an unpack folder only
    // what the record names.
    if (hybrid_folder_)
      RecordOwnFolder(create::kHybridFolderPrefix, hybrid_folder_->Fd(), hybrid_folder_->Path(), beside);
  }
  if (!hybrid_folder_) {
    const std::shared_ptr<JobFolder> job = TemporaryFolder(why);
    if (!job) return nullptr;
    std::string failed;
    hybrid_folder_ = create::OwnFolder::Make(job->Folder(), create::kHybridFolderPrefix, &failed);
    if (!hybrid_folder_) {
      if (why) *why = failed;
      return nullptr;
    }
    if (instead) *instead = refused;
  }
  hybrid_beside_ = image_folder;
  return hybrid_folder_;
}

// The outer image is unpacked into a folder of the job's own (made for the
// job, mode 0700, reached only through the handle it holds) beside the
// image, never into a folder of the user's: a link he put there would send
// the deletions and the unpacked files wherever it points.
void ScriptCommands::IsoHybrid(Software& item, const std::string& command, const std::string& masks) {
  const std::string image = item.GetPathIso() + item.GetIsoFile();
  if (item.GetPathIso().empty()) return;
  std::string why, instead;
  const std::shared_ptr<create::OwnFolder> folder = job_.HybridFolder(item.GetPathIso(), &why, &instead);
  if (!folder) {
    AppendErrorLogBeneath(job_.TargetRoot(), "IsoHybrid: no working folder: %s", {why});
    return;
  }
  if (!instead.empty()) {
    const LogLine text("IsoHybrid: %s is unpacked in the temporary folder %s, not beside it: %s",
                       {image, folder->Path(), instead});
    TryWriteLog(text);
    job_.Report(text);
  }
  folder->RemoveFiles();
  Extract7zTree(job_, *job_.ItemImage(image), command, masks, folder->ProcPath(), {folder->Fd()});
  std::vector<std::string> files = folder->Files();
  auto is_iso = [](const std::string& rel) { return EndsWith(rel, ".iso"); };
  std::string chosen;
  if (files.size() == 1) {
    if (is_iso(files[0])) chosen = files[0];
  } else if (files.size() > 1) {
    std::vector<std::string> isos;
    for (const auto& f : files)
      if (is_iso(f)) isos.push_back(f);
    const std::vector<std::string>& pool = isos.empty() ? files : isos;
    int64_t best = isos.empty() ? 0 : -1;
    for (const auto& f : pool) {
      int64_t s = folder->SizeOf(f);
      if (s > best) {
        best = s;
        chosen = f;
      }
    }
  }
  if (chosen.empty()) return;
  // The image is reached below the folder held, never again by its path,
  // which another account may change; every message names it by its path
  // (the folder's /proc name reads as that while the job holds it).
  item.SetPathIso(folder->ProcPath() + "/" + (ParentOf(chosen).empty() ? "" : ParentOf(chosen) + "/"));
  item.SetIsoFile(LastPart(chosen));
}

}  // namespace velno
