// The extraction step of the creation job: the working tree, the boot files
// of the tools archive, the Extra images and every item's install script.
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalogue/list_files.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/target_path.h"
#include "creation/create_fs.h"
#include "creation/create_job.h"
#include "creation/create_text.h"
#include "creation/create_windows.h"
#include "creation/extra_images.h"
#include "creation/extract7z.h"
#include "creation/image_source.h"
#include "creation/inventory.h"
#include "creation/script_interpreter.h"
#include "creation/script_text.h"

namespace velno {

namespace fs = std::filesystem;
using scripttext::EqualsNoCase;
using scripttext::SplitFields;

namespace {

std::string ToolsArchive() { return ProgramPath("VELNO_1"); }

void ReportExtracting(CreateJob& job, const std::string& what) {
  if (auto text = GuardedLineOrNone("rsextracting", "%s %s", {what, ""})) job.Report(*text);
}

void CopyIfThere(const std::string& from, const std::string& to) {
  if (!fs::is_regular_file(fs::symlink_status(from))) return;
  create::CopyPlainFile(from, to, false);
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

namespace {

// The boot files' extractions from the tools archive, in the order their
// results are laid down: "x" keeps archive paths below the target root,
// "e" puts the matching files (never folders, no recursion) flat into the
// destination folder. Each mask of an "e" line is a folder and a file-name
// pattern.
struct BootExtraction {
  const char* command;
  const char* masks;
  const char* destination;
};
const BootExtraction kTreesUefi[] = {{"x", "efi", ""}, {"x", "boot", ""}};
const BootExtraction kTreesBios[] = {
    {"x", "boot/grub044 boot/grub/grub.exe boot/grub/grubexe boot/grub/menu.lst boot/grub/grldr", ""}};
const BootExtraction kFlat[] = {
    {"e", "ISO/isolinux/copyng_VELNO ISO/isolinux/memdisk ISO/isolinux/*.*", ""},
    {"e", "ISO/isolinux/*.C32", "VELNO"},
    {"e", "ISO/isolinux/VELNO/*.* ISO/isolinux/VELNO/VELNO ISO/isolinux/VELNO/LICENSE_png", "VELNO"}};

// The child of folder whose name equals name ignoring case ("" when none).
fs::path ChildNoCase(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / name, ec))) return folder / name;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (EqualsNoCase(it->path().filename().string(), name)) return it->path();
  return {};
}

// Copies a plain file over whatever plain file or link is at to (never
// following it), keeping the source's modification time as the archiver sets
// it; returns the log line of a failure, or "". A few hundred boot files go
// through here at every job: one open of each side, the data in the kernel,
// the time set on the open file.
std::string CopyOver(const fs::path& from, const fs::path& to) {
  auto failed = [&](int err) { return "Boot files: " + to.string() + " not written: " + std::strerror(err); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) {
    const int err = errno;
    if (in >= 0) ::close(in);
    return failed(err);
  }
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int out = ::open(to.c_str(), flags, st.st_mode & 07777);
  if (out < 0 && errno == EEXIST) {
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) {
      ::close(in);
      return "Boot files: " + to.string() + " is a folder, left alone";
    }
    ::unlink(to.c_str());
    out = ::open(to.c_str(), flags, st.st_mode & 07777);
  }
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return failed(err);
  }
  int err = 0;
  for (off_t done = 0; !err && done < st.st_size;) {
    const ssize_t n = ::sendfile(out, in, &done, static_cast<size_t>(st.st_size - done));
    if (n < 0 && errno != EINTR) err = errno;
    if (n == 0) break;  // the file got shorter meanwhile
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (!err && ::futimens(out, times) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  return err ? failed(err) : std::string();
}

void CopyReplacing(const fs::path& from, const fs::path& to) {
  if (const std::string problem = CopyOver(from, to); !problem.empty()) TryWriteLog("%s", {problem});
}

// The boot files copied from the cache at one step, several at a time: the
// cache is often cold (a job after a start, or after other work), and a few
// reads in flight keep the disk busy where one copy after another waits for
// each small read. Copies whose targets may be one file (the same name in
// any letter case: a FAT drive does not tell them apart) keep their order in
// one thread, so each target ends as the extractions one after another leave
// it. Failures are logged in list order.
class FileCopies {
 public:
  void Add(const fs::path& from, const fs::path& to) {
    const auto [it, fresh] = index_.emplace(LowerAscii(to.string()), groups_.size());
    if (fresh) groups_.emplace_back();
    groups_[it->second].emplace_back(from, to);
  }

  void Run() {
    std::vector<std::vector<std::string>> problems(groups_.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next++) < groups_.size();)
        for (const auto& [from, to] : groups_[i]) {
          try {
            problems[i].push_back(CopyOver(from, to));
          } catch (const std::exception& e) {
            problems[i].push_back("Boot files: " + to.string() + " not written: " + e.what());
          }
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min<size_t>(kThreads, groups_.size() / 8);
    for (size_t t = 1; t < wanted; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers: this thread copies the rest
      }
    }
    work();
    for (std::thread& h : helpers) h.join();
    for (const auto& group : problems)
      for (const std::string& p : group)
        if (!p.empty()) TryWriteLog("%s", {p});
    groups_.clear();
    index_.clear();
  }

 private:
  static constexpr size_t kThreads = 4;
  std::vector<std::vector<std::pair<fs::path, fs::path>>> groups_;
  std::unordered_map<std::string, size_t> index_;
};

// Moves (or, with copies, lists for copying) from onto to as an extraction
// over an existing tree writes: folders merged, other entries replacing an
// entry of the same name. An entry in the way that is no real folder is
// never followed: the move beneath it is logged and skipped.
void MoveMerge(const fs::path& from, const fs::path& to, FileCopies* copies) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(from, ec))) {
    const fs::file_status there = fs::symlink_status(to, ec);
    if (!fs::exists(there)) fs::create_directory(to, ec);
    if (!fs::is_directory(fs::symlink_status(to, ec))) {
      TryWriteLog("Boot files: %s is no folder, left alone", {to.string()});
      return;
    }
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& e : entries) MoveMerge(e, to / e.filename(), copies);
    return;
  }
  if (fs::is_directory(fs::symlink_status(to, ec))) {
    TryWriteLog("Boot files: %s is a folder, left alone", {to.string()});
    return;
  }
  if (copies) {
    if (fs::is_regular_file(fs::symlink_status(from, ec))) copies->Add(from, to);
    return;
  }
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    CopyReplacing(from, to);
    return;
  }
  if (ec) TryWriteLog("Boot files: %s not written: %s", {to.string(), ec.message()});
}

// The tools archive's members that the job's last step runs as root: syslinux
// and the boot-code file for a drive, genisoimage for an image.
const char* const kRootTools[] = {"syslinux_linux", "syslinux/mbr.bin", "genisoimage"};

// The files of the tools archive without which the job's result cannot boot:
// the program its last step runs, every file that the written menus name
// (laid at the root: the menu loader and its libraries, the hard disk's
// chain loader, the reboot module, memdisk for the images started from
// memory), for a drive the boot record's code, for an image its boot image
// and the loader module that the boot image reads, and the UEFI loader when
// UEFI booting is on.
std::vector<std::string> NeededBootFiles(bool usb, bool uefi) {
  std::vector<std::string> needed = {usb ? "syslinux_linux" : "genisoimage", "ISO/isolinux/vesamenu.c32",
                                     "ISO/isolinux/libcom32.c32", "ISO/isolinux/libutil.c32",
                                     "ISO/isolinux/chain.c32", "ISO/isolinux/reboot.c32", "ISO/isolinux/memdisk"};
  if (usb) needed.push_back("syslinux/mbr.bin");
  if (!usb) needed.insert(needed.end(), {"ISO/isolinux/VELNO/isolinux.bin", "ISO/isolinux/ldlinux.c32"});
  if (uefi) needed.push_back("efi/boot/bootx64.efi");
  return needed;
}

// The first line of 7z's output that tells an error ("ERROR: ..."), or "".
std::string FirstErrorLine(const std::string& output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ERROR", 0) == 0) return line;
    start = end + 1;
  }
  return "";
}

// The boot files of one tools archive are taken out once, with every tree,
// folder and tool the job may need, and kept in the program folder's cache
// beside the archive's SHA-1; a job whose archive has that digest copies
// them from there instead of running the archiver.
std::string BootFileCache() { return ProgramPath("cache/boot-files"); }
constexpr const char* kCacheDigestFile = ".archive-sha1";

// The archive as its file system knows it (device, inode, size, modification
// and change times): an archive replaced or written anew never keeps all of
// them, so a kept digest beside the same identity needs no new reading.
std::string ArchiveIdentity(const struct stat& st) {
  auto time = [](const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         time(st.st_mtim) + " " + time(st.st_ctim);
}

// The cache is ours alone: a real folder of this user (or of one trusted as
// root: the person who started the program), closed to others; on a disk
// that keeps no modes, as that disk shows it (HeldFolder::MakeOwn).
bool CacheIsOurs(const std::string& cache) {
  const int fd = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool ours = (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && TrustedAsRoot(st.st_uid) && !(st.st_mode & 077)) ||
                    OwnFolderAsItsDiskShows(fd);
  ::close(fd);
  return ours;
}

// The digest file: the archive's SHA-1, then the identity it was read from.
struct KeptDigest {
  std::string sha1, identity;
};
KeptDigest ReadKeptDigest(const std::string& cache) {
  KeptDigest kept;
  std::ifstream in(cache + "/" + kCacheDigestFile);
  if (std::getline(in, kept.sha1)) std::getline(in, kept.identity);
  return kept;
}
void WriteKeptDigest(const std::string& folder, const std::string& sha1, const std::string& identity) {
  std::ofstream(folder + "/" + kCacheDigestFile, std::ios::trunc) << sha1 << "\n" << identity << "\n";
}

// Beside the archive's digest, the kept copy holds the SHA-256 of each of its
// files, taken when it was made: a file removed, changed or added since (a
// damaged disk, a hand's edit) makes the copy unusable. Beside them, each
// file's identity when its digest was last taken (ArchiveIdentity's fields):
// a file whose identity is the same was not written since (a write moves its
// change time, which no one sets back), so its recorded digest stands
// without reading it again.
constexpr const char* kCacheFilesFile = ".files-sha256";
constexpr const char* kCacheIdentitiesFile = ".files-identity";

// Path below the kept copy -> identity ("<identity>\t<path>" lines).
using FileIdentities = std::unordered_map<std::string, std::string>;

// The digest (SHA-256 or SHA-1) of a file in hexadecimal, and in identity
// (when given) the file's identity as it was opened; "" when it cannot be read.
std::string FileDigest(const std::string& path, const EVP_MD* kind, std::string* identity = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  if (identity) *identity = ArchiveIdentity(st);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, kind, nullptr) == 1;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

// Every file below folder (the record files aside) as "<sha256> <path below
// folder>" lines, sorted, and in identities each file's identity; nullopt
// when an entry is neither a folder nor a regular file, or a file cannot be
// read. A file whose identity is the one in known, with a digest in
// recorded (path -> digest), keeps that digest unread; the others are read
// by a few threads at once (a first job reads them all).
std::optional<std::vector<std::string>> FileDigestLines(const std::string& folder, FileIdentities* identities,
                                                        const FileIdentities& known = {},
                                                        const FileIdentities& recorded = {}) {
  struct Entry {
    std::string rel, identity, sha;
  };
  std::vector<Entry> entries;
  std::vector<size_t> unread;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) continue;
    std::string rel = it->path().lexically_relative(folder).string();
    if (rel == kCacheDigestFile || rel == kCacheFilesFile || rel == kCacheIdentitiesFile ||
        rel == std::string(kCacheIdentitiesFile) + ".part")
      continue;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    Entry e{std::move(rel), ArchiveIdentity(st), {}};
    const auto k = known.find(e.rel);
    const auto r = recorded.find(e.rel);
    if (k != known.end() && k->second == e.identity && r != recorded.end()) e.sha = r->second;
    else unread.push_back(entries.size());
    entries.push_back(std::move(e));
  }
  if (ec) return std::nullopt;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < unread.size();) {
      Entry& e = entries[unread[i]];
      try {
        e.sha = FileDigest(folder + "/" + e.rel, EVP_sha256(), &e.identity);
      } catch (const std::exception&) {
        e.sha.clear();  // counts as unreadable
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min<size_t>(4, unread.size() / 8); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread reads the rest
    }
  }
  work();
  for (std::thread& h : helpers) h.join();
  std::vector<std::string> lines;
  for (const Entry& e : entries) {
    if (e.sha.empty()) return std::nullopt;
    (*identities)[e.rel] = e.identity;
    lines.push_back(e.sha + " " + e.rel);
  }
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.compare(65, std::string::npos, b, 65, std::string::npos) < 0;
  });
  return lines;
}

FileIdentities ReadFileIdentities(const std::string& folder) {
  FileIdentities identities;
  std::ifstream in(folder + "/" + kCacheIdentitiesFile);
  for (std::string line; std::getline(in, line);)
    if (const size_t tab = line.find('\t'); tab != std::string::npos)
      identities.emplace(line.substr(tab + 1), line.substr(0, tab));
  return identities;
}

// Written aside and renamed into place: a record cut short only costs readings.
void WriteFileIdentities(const std::string& folder, const FileIdentities& identities) {
  const std::string path = folder + "/" + kCacheIdentitiesFile, part = path + ".part";
  std::ofstream out(part, std::ios::trunc);
  for (const auto& [rel, identity] : identities) out << identity << "\t" << rel << "\n";
  if (out.flush()) {
    out.close();
    if (::rename(part.c_str(), path.c_str()) == 0) return;
  }
  ::unlink(part.c_str());
}

// Records the digests of the files below folder and their identities; false
// when the digests cannot be taken or written.
bool WriteFileDigests(const std::string& folder) {
  FileIdentities identities;
  const std::optional<std::vector<std::string>> lines = FileDigestLines(folder, &identities);
  if (!lines) return false;
  std::ofstream out(folder + "/" + kCacheFilesFile, std::ios::trunc);
  for (const std::string& line : *lines) out << line << "\n";
  if (!out.flush()) return false;
  WriteFileIdentities(folder, identities);
  return true;
}

// The first file of the kept copy that differs from what was recorded when it
// was made (missing, changed, added, or no regular file), or the record
// itself when it is missing; "" when every file is as recorded. Only the
// files whose identity changed since their digest was taken are read; when
// all are as recorded, their identities are recorded anew.
std::string ChangedKeptFile(const std::string& cache) {
  std::ifstream in(cache + "/" + kCacheFilesFile);
  if (!in) return kCacheFilesFile;
  auto name = [](const std::string& line) { return line.size() > 65 ? line.substr(65) : line; };
  std::vector<std::string> recorded;
  FileIdentities recorded_digests;
  for (std::string line; std::getline(in, line);) {
    recorded.push_back(line);
    if (line.size() > 65) recorded_digests.emplace(name(line), line.substr(0, 64));
  }
  const FileIdentities known = ReadFileIdentities(cache);
  FileIdentities identities;
  const std::optional<std::vector<std::string>> now = FileDigestLines(cache, &identities, known, recorded_digests);
  if (!now) return "an entry that is no regular file";
  for (size_t i = 0; i < recorded.size() || i < now->size(); ++i) {
    if (i < recorded.size() && i < now->size() && recorded[i] == (*now)[i]) continue;
    if (i >= now->size()) return name(recorded[i]);
    if (i >= recorded.size()) return name((*now)[i]);
    return std::min(name(recorded[i]), name((*now)[i]));
  }
  if (identities != known) WriteFileIdentities(cache, identities);
  return "";
}

}  // namespace

// The boot files come out of the tools archive in one archiver run (each run
// costs a start of the archiver and a decoding of the archive), kept in the
// program folder's cache for the next job while the archive stays the same.
// From there the needed files are copied (a fresh run's files are moved when
// the cache cannot take them) where the per-mask extractions put them: the
// tree is the same as one run per mask gives. The programs the job's last
// step runs as root get a private folder of their own (ToolsFolder).
class CreationJob::BootFileStage {
 public:
  BootFileStage(CreationJob& job, const std::string& root, bool uefi, std::vector<std::string> tools,
                std::vector<std::string> needed)
      : job_(job), root_(root), tools_(std::move(tools)), needed_(std::move(needed)), trees_(uefi ? std::vector<BootExtraction>(std::begin(kTreesUefi), std::end(kTreesUefi))
                                            : std::vector<BootExtraction>(std::begin(kTreesBios), std::end(kTreesBios))) {}
  ~BootFileStage() {
    if (stage_.empty() || kept_) return;
    std::error_code ec;
    fs::remove_all(stage_, ec);
  }
  BootFileStage(const BootFileStage&) = delete;
  BootFileStage& operator=(const BootFileStage&) = delete;

  // The boot files from the cache, or from one archiver run; false (nothing
  // done) when no private folder can be made: the extractions then run one by
  // one. Throws, before anything is laid, when the archive is missing, when
  // 7z cannot extract it (status 2 or more: a damaged archive, whose files
  // are never kept) or when it lacks a file that the job needs. A kept copy
  // that lacks one is not used.
  bool Extract(const std::string& archive) {
    struct stat st;
    if (::stat(archive.c_str(), &st) != 0)
      throw std::runtime_error("the tools archive " + archive + " is missing: " + std::strerror(errno));
    const std::string cache = BootFileCache();
    const std::string identity = ArchiveIdentity(st);
    const bool ours = CacheIsOurs(cache) && Lacks(cache).empty();
    const KeptDigest kept = ours ? ReadKeptDigest(cache) : KeptDigest{};
    bool same = ours && !kept.sha1.empty() && kept.identity == identity;
    // The archive's file changed (or was copied): its content decides.
    // The archive's SHA-1, taken only from the file whose identity was read
    // above (a file swapped in meanwhile gives "": nothing is kept).
    auto archive_digest = [archive, identity] {
      std::string opened;
      std::string sha1 = FileDigest(archive, EVP_sha1(), &opened);
      return opened == identity ? sha1 : std::string();
    };
    std::string digest;  // "" while not read (or unreadable)
    if (!same && ours) {
      digest = archive_digest();
      same = !digest.empty() && kept.sha1 == digest;
    }
    if (same) {
      // Each kept file as it was when the copy was made, or the copy is made anew.
      const std::string changed = ChangedKeptFile(cache);
      if (changed.empty()) {
        if (kept.identity != identity) WriteKeptDigest(cache, kept.sha1, identity);
        GiveToStarterInProgramFolder(cache);  // records written anew
        stage_ = cache;
        kept_ = true;
        return true;
      }
      TryWriteLog("Boot files: the kept copy in %s is not as it was made (%s); taken out of the tools archive anew",
                  {cache, changed});
    }
    // The archive's digest, recorded with the copy, is read while the
    // archiver runs (a first job has no kept copy to compare it with).
    std::string read_digest;
    std::jthread digest_reader;  // joined when the stage ends, whichever way
    if (digest.empty()) {
      try {
        digest_reader = std::jthread([&read_digest, &archive_digest] {
          try {
            read_digest = archive_digest();
          } catch (const std::exception&) {
            read_digest.clear();  // unread: the copy is used, not kept
          }
        });
      } catch (const std::system_error&) {
        digest = archive_digest();  // no thread to spare: read it now
      }
    }
    std::error_code ec;
    std::string templ = ProgramPath("cache") + "/.run-XXXXXX";
    {
      // In the program folder of the person who started the program, his (core/fs_identity.h).
      const ActingAs maker(ProgramFolderAccountFor(templ));
      if (!maker.Taken()) return false;
      fs::create_directories(ProgramPath("cache"), ec);
      if (!::mkdtemp(templ.data())) return false;  // mode 0700
    }
    stage_ = templ;
    std::vector<std::string> args = {"x", archive, "-y", "-ssc-"};
    for (const char* t : kRootTools) args.push_back(t);
    // Every tree of both kinds: the BIOS trees lie inside the UEFI ones.
    for (const BootExtraction& t : kTreesUefi)
      for (const std::string& m : SplitFields(t.masks).parts) args.push_back(m);
    for (const BootExtraction& f : kFlat)
      for (const std::string& m : SplitFields(f.masks).parts) {
        const std::string folder = fs::path(m).parent_path().string();
        if (std::find(args.begin() + 4, args.end(), folder) == args.end()) args.push_back(folder);
      }
    args.push_back("-o" + stage_ + "/");
    if (auto text = GuardedMsgOrNone("rsextracting", "%s %s", {archive, "boot files"})) job_.Panel(*text, 1);
    job_.Checkpoint("boot files: unpack");
    std::string output;
    const int code = RunArchiver(job_, args, [&output](const std::string& chunk) {
      if (output.size() < 65536) output += chunk;
    });
    if (job_.Aborted()) throw std::runtime_error("the program is closing");
    if (code >= 2 || code < 0) {
      const std::string status = code < 0 ? "7z did not end normally" : "7z exit status " + std::to_string(code);
      const std::string detail = FirstErrorLine(output);
      throw std::runtime_error("the tools archive " + archive + " could not be extracted (" + status +
                               (detail.empty() ? "" : ": " + detail) + ")");
    }
    if (const std::string missing = Lacks(stage_); !missing.empty())
      throw std::runtime_error("the tools archive " + archive + " lacks " + missing);
    // What 7z made as root is his too, before the files' identities are recorded.
    GiveToStarterInProgramFolder(stage_);
    job_.Checkpoint("boot files: digests");
    if (digest_reader.joinable()) {
      digest_reader.join();
      digest = std::move(read_digest);
    }
    // Kept only whole: the digest is written last, the folder takes the
    // cache's name in one step.
    if (code == 0 && !digest.empty() && WriteFileDigests(stage_)) {
      WriteKeptDigest(stage_, digest, identity);
      fs::remove_all(cache, ec);
      if (::rename(stage_.c_str(), cache.c_str()) == 0) {
        stage_ = cache;
        kept_ = true;
        GiveToStarterInProgramFolder(cache);  // the records written beside the files
      }
    }
    return true;
  }

  // The "x" extractions: each mask's file or folder as the archive names it.
  void PlaceTrees() {
    for (const BootExtraction& t : trees_)
      for (const std::string& m : SplitFields(t.masks).parts) PlaceOne(m);
    copies_.Run();
  }

  // The "e" extractions in their order.
  void PlaceFlat() {
    for (const BootExtraction& f : kFlat) {
      fs::path dest(root_);
      if (*f.destination) {
        MakeDirsBeneath(root_, f.destination);
        dest /= f.destination;
      }
      for (const std::string& m : SplitFields(f.masks).parts) {
        fs::path folder(stage_);
        for (const auto& part : fs::path(m).parent_path()) folder = folder.empty() ? folder : ChildNoCase(folder, part.string());
        if (folder.empty()) continue;
        const std::string pattern = fs::path(m).filename().string();
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (it->is_regular_file(ec) && !it->is_symlink(ec) && ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0)
            files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) copies_.Add(file, dest / file.filename());
      }
    }
    copies_.Run();
    // Opened to all users once, where the extractions one by one open them.
    if (!job_.DirectExtraction) OpenTreeToAllBeneath(job_.TempFolder, "");
    OpenTreeToAllBeneath(root_, "VELNO");
    job_.Panel("", 1);
  }

  // One extraction at a time (the archive is missing: each logs it).
  void OneByOne(const std::vector<BootExtraction>& list) {
    for (const BootExtraction& e : list) Extract7z(job_, ProgramPath("VELNO_1"), e.command, e.masks, e.destination);
  }
  const std::vector<BootExtraction>& Trees() const { return trees_; }

  // A private folder (mode 0700, under <ProgramFolder>/tools) holding the
  // job's root tools at their archive paths, now the caller's to remove.
  std::string ToolsFolder() {
    std::error_code ec;
    fs::create_directories(ProgramPath("tools"), ec);
    std::string templ = ProgramPath("tools") + "/.run-XXXXXX";
    if (!::mkdtemp(templ.data())) return {};
    for (const std::string& t : tools_) {
      fs::path from(stage_);
      for (const auto& part : fs::path(t)) from = from.empty() ? from : ChildNoCase(from, part.string());
      if (from.empty() || !fs::is_regular_file(fs::symlink_status(from, ec))) continue;
      const fs::path to = fs::path(templ) / t;
      fs::create_directories(to.parent_path(), ec);
      fs::copy_file(from, to, ec);
    }
    return templ;
  }

 private:
  // One "x" mask (a file or folder, no wildcards): its entry at the same
  // place below the target root, in the archive's letter case.
  void PlaceOne(const std::string& mask) {
    fs::path from(stage_), to(root_);
    for (const auto& part : fs::path(mask)) {
      from = ChildNoCase(from, part.string());
      if (from.empty()) return;
      to /= from.filename();
    }
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    MoveMerge(from, to, kept_ ? &copies_ : nullptr);
  }

  // The first of the needed files (archive paths) that folder lacks, or
  // holds empty or as no regular file; "" when it has them all.
  std::string Lacks(const std::string& folder) const {
    for (const std::string& rel : needed_) {
      fs::path at(folder);
      for (const auto& part : fs::path(rel)) at = at.empty() ? at : ChildNoCase(at, part.string());
      struct stat st;
      if (at.empty() || ::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return rel;
    }
    return "";
  }

  CreationJob& job_;
  std::string root_;
  std::vector<std::string> tools_;
  std::vector<std::string> needed_;
  std::vector<BootExtraction> trees_;
  std::string stage_;
  bool kept_ = false;  // stage_ is the cache: copied from, never removed
  FileCopies copies_;
};

void CreationJob::LayBootFiles(bool uefi) {
  const std::string root = TargetRoot();
  const std::string archive = ToolsArchive();
  BootFileStage stage(*this, root, uefi,
                      UsbMode() ? std::vector<std::string>{"syslinux_linux", "syslinux/mbr.bin"}
                                : std::vector<std::string>{"genisoimage"},
                      NeededBootFiles(UsbMode(), uefi));
  Checkpoint("boot files: check");
  const bool staged = stage.Extract(archive);
  Checkpoint("boot files: copy");
  if (uefi) {
    ReportExtracting(*this, "efi");
    ReportExtracting(*this, "boot");
  } else {
    ReportExtracting(*this, "GRUB Files");
  }
  if (staged) {
    stage.PlaceTrees();
  } else {
    stage.OneByOne(stage.Trees());
  }
  if (uefi) {
    const std::string manager = StartSettings().ReadString("Settings", "UEFI", "");
    // The UEFI Shell files go to the root (shell.efi only onto a drive directly).
    const std::string boot = root + "efi/boot/";
    CopyIfThere(boot + "UefiShell.inf", root + "UefiShell.inf");
    if (DirectExtraction) CopyIfThere(boot + "shell.efi", root + "shell.efi");
    CopyIfThere(boot + "shellia32.efi", root + "shellia32.efi");
    CopyIfThere(boot + "shellx64.efi", root + "shellx64.efi");
    for (const char* f : {"UefiShell.inf", "shell.efi", "shellia32.efi", "shellx64.efi"}) RemoveQuietly(boot + f);
    std::string chosen = manager;
    // Clover is not shipped: a drive made with it chosen keeps GRUB2 whole, and says so.
    if (manager == "CLOVER" && !create::PathExists(root + "efi/CLOVER/CLOVERX64.efi")) {
      Report(" ...%s", {MsgWords("rsclovernotshipped")});
      WriteLog("Clover files not in the tools archive: GRUB2 kept as the UEFI boot manager");
      chosen = "GRUB2";
    }
    std::string marker;
    if (chosen == "GRUB2") {
      RemoveQuietly(boot + "REFIND_UEFI");
      RemoveQuietly(boot + "CLOVER_UEFI");
      for (const char* f : {"bootia32.efi", "bootx64.efi", "grubx64.efi"})
        CopyIfThere(root + "efi/GRUB2/" + f, boot + f);
      marker = "GRUB_UEFI";
    } else if (chosen == "REFIND") {
      for (const char* f : {"GRUB_UEFI", "CLOVER_UEFI", "grubx64.efi"}) RemoveQuietly(boot + f);
      CopyIfThere(boot + "refind_ia32.efi", boot + "bootia32.efi");
      CopyIfThere(boot + (DirectExtraction ? "refind_x64.efi" : "Volume_x64.efi"), boot + "bootx64.efi");
      marker = "REFIND_UEFI";
    } else if (chosen == "CLOVER") {
      for (const char* f : {"GRUB_UEFI", "REFIND_UEFI", "grubx64.efi"}) RemoveQuietly(boot + f);
      CopyIfThere(root + "efi/CLOVER/CLOVERX64.efi", boot + "bootx64.efi");
      marker = "CLOVER_UEFI";
    }
    if (!marker.empty()) {
      std::ofstream out(boot + marker, std::ios::trunc);
      if (!out) WriteLog("File handling error occurred. Details: EFCreateError/cannot create %s%s", {boot, marker});
    }
  }
  ReportExtracting(*this, "isolinux files");
  ReportExtracting(*this, "isolinux config files");
  if (staged) {
    stage.PlaceFlat();
    DropStagedTools();
    staged_tools_ = stage.ToolsFolder();
  } else {
    stage.OneByOne(std::vector<BootExtraction>(std::begin(kFlat), std::end(kFlat)));
  }
}

void CreationJob::NoteContiguous(const Software& item) {
  try {
    const std::string path = ProgramPath("CheckContiguous.txt");
    std::ofstream out(path, std::ios::app);
    out << item.GetName() << " : " << "\n" << item.GetIsoFile() << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  } catch (const std::exception& e) {
    try {
      WriteCriticalLog("File handling error occurred. Reason: %s", {e.what()});
    } catch (...) {
    }
  }
}

// One run of rules: the rules of a derived-list entry (rewritten first) or the
// item's own rules. Windows catalogue items stop at a failing rule.
void CreationJob::RunRules(Software& item, const RuleList& rules, const std::string& folder,
                           const std::string& iso_part, const std::string& usb_part, bool windows, bool win_entries,
                           bool derived_entry, bool* failed) {
  using create::ReplaceEveryNoCase;
  const int64_t image_size = create::FileSizeOrMinusOne(create::ImagePath(item));
  const int errors_before = ExtractionErrors;
  const size_t m = rules.size();
  for (size_t k = 0; k < m; ++k) {
    if (Aborted()) return;
    // A failed extraction ends the item's script: what follows would work on
    // files that are not there.
    if (ExtractionErrors != errors_before) return;
    const std::string& name = rules[k]->GetName();
    std::string value = rules[k]->GetValue();
    if (!derived_entry && item.GetDerived() && name == "IsoHybrid") continue;
    if (name == "CopyFilesDaCartellaISO" && image_size >= 999999 && (derived_entry || !item.GetDerived()))
      NoteContiguous(item);
    bool run = true;
    if (derived_entry) {
      value = ReplaceEveryNoCase(value, "DirEstrazione", folder);
      if (windows) {
        value = ReplaceEveryNoCase(value, "NomeSoftware", item.GetNomeSoftware());
        value = ReplaceEveryNoCase(value, "NomeBCD", item.GetNomeBCD());
        value = ReplaceEveryNoCase(value, "NomeWim", item.GetNomeWim());
        value = ReplaceEveryNoCase(value, "NomeMenuPE", item.GetNomeMenuPE());
        value = ReplaceEveryNoCase(value, "DirEfi", item.GetNomeSoftware());
        if (name == "DirMovei386") value += "|" + folder;
        value = ReplaceEveryNoCase(value, "DirEstrISO", iso_part);
        value = ReplaceEveryNoCase(value, "DirEstrUSB", usb_part);
        if (EqualsNoCase(name, "EseguiBatch1")) run = !win_entries;
        if (EqualsNoCase(name, "EseguiBatch2")) run = win_entries;
      }
    }
    if (run) {
      const bool ok = RunScriptCommand(*this, item, name, value);
      if (!ok && windows && derived_entry) {
        *failed = true;
        return;
      }
    }
    if (k + 1 == m) {
      if (derived_entry || !item.GetDerived()) {
        BytesDone += ItemSize;
        ProgressFile(BytesDone / 1000);
      }
    } else if (name == "Extract" && rules[k + 1]->GetName() != "Extract") {
      ProgressMain(ItemBarValue(ItemSize));
    }
  }
}

bool CreationJob::ExtractSoftware() {
  const std::string drive_root = DriveRoot();
  if (!DirectExtraction) {
    // The chosen folder is walked once by the link rule for a folder written
    // into: what is checked and emptied is what the job then works in.
    std::string why;
    HeldFolder chosen = HoldTempFolder(TempFolder, &why);
    if (chosen) {
      Panel(Msg("rsremovingtemp"), 1);
      WriteLog("Removing temp files: %s", {TempFolder});
      std::vector<std::string> stayed;
      if (!EmptyHeldTempFolder(chosen, &why, ImageFolder, &stayed)) {
        if (!why.empty())
          throw std::runtime_error("the temporary folder " + TempFolder + " may not be emptied: it is " + why);
        // What stayed would be packed with the job's own files.
        throw std::runtime_error("the temporary folder " + TempFolder + " could not be emptied: " +
                                 StayedEntriesText(stayed) + " stayed");
      }
      WriteLog("%s removed", {TempFolder});
    } else if (!why.empty()) {
      throw std::runtime_error("the temporary folder " + TempFolder + " may not be emptied: it is " + why);
    } else if (!(chosen = MakeHeldTempFolder(TempFolder))) {
      throw std::runtime_error("the temporary folder " + TempFolder + " cannot be made: " + std::strerror(errno));
    }
    // From here on the tree is reached only through the folder the job holds.
    HoldWorkingTree(std::move(chosen));
    fs::create_directory(TempFolder + "/VELNO");
    MarkWorkingTree();
    WriteLog("Create temp %s", {ShownTemp()});
  }
  ItemExtracted = 0;
  BytesDone = 0;
  WriteLog("Start extract %s/VELNO_1 files", {ProgramFolder});
  const bool ntfs = LowerAscii(FileSystem) == "ntfs";
  if (UEFIEnabled && ntfs) WriteCriticalLog("UEFI can boot only with flash drive FAT32");
  LayBootFiles(UEFIEnabled && !ntfs);
  if (ExtractionErrors != 0) throw std::runtime_error("the boot files could not be extracted");
  // From here on the job checks that the files it laid in its working tree stay there.
  Checkpoint("tree record");
  RecordTreeFiles();
  Checkpoint("items");
  WriteLog("Terminate extract %s/VELNO_1 files", {ProgramFolder});

  for (const auto& item : Items) TotalSize += create::FileSizeOrMinusOne(create::ImagePath(*item));
  ProgressFile(0);
  ProgressValue = TotalSize <= 1000 ? 100 : TotalSize / 1000;
  SyncProgressFileMax();

  std::vector<std::string> installed;
  if (UsbMode() && create::PathExists(drive_root + kInventoryFile)) {
    WriteLog("Loading list of software from %s", {drive_root});
    installed = LoadDriveSoftwareList(drive_root);
    WriteLog("Loaded list of software from %s", {drive_root});
  }
  const bool rewrite = StartSettings().ReadBool("USB", "RWiso", false);

  if (!ExtraItems.empty()) WriteLog("Extracting iso extra");
  SoftwareList copied;  // the Extra items copied whole: only these reach the inventory and the menus
  for (const auto& extra : ExtraItems) {
    if (extra->GetDerived()) {
      Items.push_back(extra);
      continue;
    }
    // An Extra image that could not be copied ends the job as an image that
    // could not be extracted does: before the inventory and the menus.
    const int errors_before = ExtractionErrors;
    CurrentItem = extra->GetName();
    // Never over the image of another item that the drive holds.
    if (const std::string holder = UsbMode() ? DriveHolderOfExtraImage(drive_root, *extra) : std::string();
        !holder.empty()) {
      ImageFailed(TargetRoot(), "Copy extra: " + create::ImagePath(*extra) + " not copied: the drive's " +
                                    ExtraImageFileOf(*extra) + " is the image of " + holder);
      throw std::runtime_error(extra->GetName() + " not installed: its image could not be copied");
    }
    const bool done = ContainsNoCase(extra->GetID(), "s-ex-AUT-") ? CopyExtraAutoMenu(*this, create::ImagePath(*extra))
                                                                   : CopyExtraISO(*this, create::ImagePath(*extra));
    CurrentItem.clear();
    if (ExtractionErrors != errors_before)
      throw std::runtime_error(extra->GetName() + " not installed: its image could not be copied");
    if (done) copied.push_back(extra);
  }
  if (!ExtraItems.empty()) {
    WriteLog("Iso extra extracted");
    for (const auto& extra : copied) {
      // Counted once, like every item: not when the drive's inventory lists it already.
      if (extra->GetDerived() || std::find(installed.begin(), installed.end(), extra->GetID()) != installed.end())
        continue;
      AddUninstallRecords(*this, *extra);
      Checkpoint("records " + extra->GetID());
      WriteLog("I'll add uninstall extra not derived %s", {extra->GetName()});
    }
  }

  static const SoftwareList kNone;
  const SoftwareList& derived = Sources.der ? *Sources.der : kNone;
  if (!Items.empty()) WriteLog("Extracting software");
  const size_t n = Items.size();
  std::string iso_part, usb_part;  // kept from the last item whose folder had two parts
  for (size_t i = 0; i < n; ++i) {
    if (Aborted()) return true;
    Software& item = *Items[i];
    CurrentItem = item.GetName();
    Status("");
    Panel("", 1);
    Panel(std::to_string(i + 1) + "/" + std::to_string(n), 3);
    ValoreDevice.clear();
    ValoreIdentifier = "default";
    ItemExtracted = 0;
    ItemSize = create::FileSizeOrMinusOne(create::ImagePath(item));
    ProgressMain(0);
    ProgressMainMax(kItemBarMax);
    AlreadyOnDrive = false;
    const bool windows = item.GetCatalogueFile() == kWindowsCatalogueFile;
    const bool win_entries = windows && UsbMode() && ReadSoftwareWinXml(drive_root);
    AlreadyOnDrive = std::find(installed.begin(), installed.end(), item.GetID()) != installed.end();
    if (UsbMode() && !AlreadyOnDrive) {
      AddUninstallRecords(*this, item);
      Checkpoint("records " + item.GetID());
    }

    if (AlreadyOnDrive && !rewrite) {
      if (auto text = GuardedLineOrNone("rssoftpresent", "%s %s", {item.GetName(), drive_root})) Report(*text);
      BytesDone += ItemSize;
      ProgressFile(BytesDone / 1000);
    } else {
      if (UsbMode() && RefreshDrives) EventsLoop().Sync(RefreshDrives);
      WriteLog("Extracting %s", {item.GetName()});
      Report("%s", {std::string(99, '-')});
      Report("%s : %s", {item.GetName(), item.GetIsoFile()});
      Report("%s", {std::string(99, '-')});
      bool failed = false;
      // An item whose image could not be extracted ends the job as failed,
      // before it reaches the inventory or the menus (its reason is already
      // in error.log and the report).
      const int errors_before = ExtractionErrors;
      auto stop_when_not_extracted = [&] {
        if (ExtractionErrors != errors_before)
          throw std::runtime_error(item.GetName() + " not installed: its image could not be extracted");
      };
      // An image that is a link is read only when its owner could read it.
      // The image is opened here once, and every rule of the item reads
      // that open file: what was checked is what is read.
      const std::string image = create::ImagePath(item);
      DropItemImage();
      if (const std::string why = image.empty() ? std::string() : ItemImage(image)->LinkRefusal(); !why.empty())
        ImageFailed(TargetRoot(), "Image " + image + " not taken: " + why);
      stop_when_not_extracted();
      std::string folder = item.GetDirEstrazione();
      if (item.GetDerived()) {
        const std::string& der = item.GetDerivata();
        const bool fat32 = FileSystem == "FAT32";
        if (UsbMode() && KestrunEnabled && fat32 && der == "Windows_installer_DER")
          item.SetDerivata("Windows_installer_DER_kestrun");
        else if (UsbMode() && KestrunEnabled && fat32 && der == "WindowsPE_2_DER")
          item.SetDerivata("WindowsPE_2_DER_kestrun");
        else if (!UsbMode() && ContainsNoCase(der, "Windows_XP"))
          item.SetDerivata(der + "_ISO");
        if (folder.find('|') != std::string::npos) {
          std::vector<std::string> parts = SplitList(folder, '|');
          if (parts.size() >= 2) {
            iso_part = parts[0];
            usb_part = parts[1];
          }
          folder = UsbMode() ? usb_part : iso_part;
        }
        for (const auto& rule : *item.GetRegole())
          if (rule->GetName() == "IsoHybrid") RunScriptCommand(*this, item, "IsoHybrid", rule->GetValue());
        stop_when_not_extracted();
        for (const auto& entry : derived) {
          if (entry->GetName() != item.GetDerivata()) continue;
          RunRules(item, *entry->GetRegole(), folder, iso_part, usb_part, windows, win_entries, true, &failed);
          if (failed) return false;
          stop_when_not_extracted();
        }
      }
      RunRules(item, *item.GetRegole(), folder, iso_part, usb_part, windows, win_entries, false, &failed);
      stop_when_not_extracted();
      if (ContainsNoCase(item.GetDerivata(), "DER_kestrun")) FirstWindowsSwitch(TargetRoot(), item);
      DropItemImage();
      // What the item's extraction and script put in the tree joins the record.
      RecordTreeFiles();
      WriteLog("End extraction of %s", {item.GetName()});
      Checkpoint("extracted " + item.GetID());
      CheckWorkingTree();
    }
    if (windows && UsbMode()) {
      const std::string& der = item.GetDerivata();
      if (der == "WindowsPE_2_DER" || der == "Windows_installer_DER")
        AddSoftwareWinEntry(drive_root, item.GetID(), ValoreDevice, ValoreIdentifier, item.GetNomeMenuPE());
      RunBootSect(drive_root);
    }
    CurrentItem.clear();
  }
  Items.insert(Items.end(), copied.begin(), copied.end());
  return true;
}

}  // namespace velno
