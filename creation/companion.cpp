/*
 * Maintains the boot-time companion's files on a drive: it rebuilds boot/ZAM_kes.xml from the
 * drive's inventory, gives the standard Windows boot names back to the installer that holds them,
 * and drops one installer's lines from the entries file. Names are resolved ignoring case inside a
 * folder held open as a descriptor (FindNameNoCaseAt). EntryKind checks what an entry is without
 * following links, and the Fd wrapper closes each descriptor it owns. RestoreWindowsBootNames
 * takes the ID from sources/recovery.txt, reads that ID's target names with ReadCompanionEntry,
 * and renames with RenameNoReplace so an existing name is never overwritten.
 * RemoveEntriesFileLines writes the kept lines into a staging file and then swaps file names.
 */
#include "creation/companion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "Kestrun/kes_codec.h"
#include "catalogue/xml.h"
#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/target_path.h"

namespace velno {
namespace {

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is set to -1, so only one of the two objects ever closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Any descriptor already held is closed before the other's is taken; the self-check keeps `x =
  // std::move(x)` from closing its own descriptor.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  // Copying is disabled, because two copies would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  // -1 means no descriptor; ok() and the destructor both test for it.
  int fd_ = -1;
};

// The lengths are compared first, so names of different lengths are never lowered.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

// The entry of the folder (open as dirfd) whose name equals name ignoring
// case; an exact match wins. "" when none.
std::string FindNameNoCaseAt(int dirfd, const std::string& name) {
  // An empty name finds nothing, and the folder itself is never returned as its own entry.
  if (name.empty()) return {};
  struct stat st;
  // An exact name (a link included, since it is not followed) is returned as given, without
  // reading the folder.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a duplicate
  // is passed and the caller's dirfd stays open.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return {};
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return {};
  }
  ::rewinddir(dir);
  std::string found;
  // With several names that differ only in case, the first in readdir order is returned.
  while (dirent* e = ::readdir(dir)) {
    if (EqualNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Opens a sub-folder of dirfd found ignoring case, never through a link.
// Sets real_name to the name found.
Fd OpenSubdirNoCase(int dirfd, const std::string& name, std::string* real_name = nullptr) {
  std::string found = FindNameNoCaseAt(dirfd, name);
  // A missing name gives an Fd whose ok() is false, and real_name is left unchanged.
  if (found.empty()) return Fd();
  if (real_name) *real_name = found;
  // O_NOFOLLOW with O_DIRECTORY makes a link, or a non-folder, under that name fail, which also
  // yields a not-ok Fd.
  return Fd(::openat(dirfd, found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd OpenRoot(const std::string& root) {
  // An empty root means the current folder.
  return Fd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Kind of the entry name of dirfd without following a link: 'f' file,
// 'd' folder, 'l' link, 'o' other, 0 missing.
char EntryKind(int dirfd, const std::string& name) {
  struct stat st;
  // An empty name gives 0 just as a missing entry does, so the "" result of FindNameNoCaseAt can
  // be passed straight in.
  if (name.empty() || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return 'f';
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISLNK(st.st_mode)) return 'l';
  return 'o';
}

// The full path of root + the components, each found ignoring case; "" when
// one is missing. Used for files that are only read.
std::string FindPathNoCase(const std::string& root, std::initializer_list<std::string> parts) {
  // root is expected to end with "/"; e.g. "/m/" with {"VELNO","software.xml"} may give
  // "/m/velno/Software.XML" when those are the names on disk.
  std::string path = root;
  size_t i = 0;
  for (const std::string& p : parts) {
    std::string found = FindNameNoCase(path.empty() ? "." : path, p);
    if (found.empty()) return {};
    path += found;
    if (++i < parts.size()) path += "/";
  }
  return path;
}

// renameat2 with RENAME_NOREPLACE: an existing target is never replaced.
// File systems without the flag get a check and a plain rename.
bool RenameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to,
                     std::string* error) {
  // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing an existing target.
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  // EINVAL is taken to mean the file system lacks the flag; any other errno is reported unchanged.
  if (e == EINVAL) {
    struct stat st;
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // An existing target is reported with the same EEXIST the flag would give.
      e = EEXIST;
    } else if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) {
      return true;
    } else {
      e = errno;
    }
  }
  if (error) *error = std::strerror(e);
  return false;
}

// The file is read to EOF in 16384-byte chunks. An interrupted read is retried, and any other
// failure throws EntriesFileError.
std::string ReadAll(int fd) {
  std::string data;
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EntriesFileError(std::string("read: ") + std::strerror(errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// write may write only part of the text; the written bytes are dropped from the view and the rest
// is written again until nothing remains.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EntriesFileError(std::string("write: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A file of the drive found below root: regular files only, read through the
// drive's path rule, so a FIFO there answers at once instead of freezing.
std::string ReadDriveFile(const std::string& root, const std::string& path) {
  std::string error;
  // path must begin with root, as FindPathNoCase's results do: root "/m/" and path
  // "/m/velno/Software.XML" give "velno/Software.XML". Failure throws, and WriteCompanionConfig
  // catches it.
  const std::optional<std::string> text = ReadRegularFileBeneath(root, path.substr(root.size()), &error);
  if (!text) throw std::runtime_error("cannot read " + error);
  return *text;
}

// The lines of a file of the drive named by its full path (read below its own
// folder); none, with a log line, when it is no regular file.
std::vector<std::string> DriveFileLines(const std::string& path) {
  // "/m/sources/recovery.txt" splits into folder "/m/sources/" and name "recovery.txt"; without a
  // slash the folder is ".".
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  std::string error;
  const std::optional<std::string> text =
      ReadRegularFileBeneath(folder, slash == std::string::npos ? path : path.substr(slash + 1), &error);
  std::vector<std::string> lines;
  if (!text) {
    // An unreadable file gives no lines, so ReadRecoveryId returns "" and RecoveryFileNamesId
    // returns false.
    TryWriteLog("Recovery file not read: %s", {error});
    return lines;
  }
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // A trailing CR is dropped so that CRLF lines compare like LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Matches "kestrun" in any case anywhere in the name.
bool IsKestrunDerived(std::string_view der) { return ContainsNoCase(der, "kestrun"); }

// The two derived names whose companion entries carry a setup and a UEFI folder.
bool HasAllNames(std::string_view der) {
  // An exact, case-sensitive comparison, unlike IsKestrunDerived.
  return der == "Windows_installer_DER_kestrun" || der == "WindowsPE_2_DER_kestrun";
}

// "efi/" (any case) followed by one component: the component, else "".
std::string EfiFolderComponent(std::string_view dir_efi) {
  // The size must exceed 4, so "efi/" alone gives "". "EFI/Win10" gives "Win10", while "efi/a/b"
  // gives "" because the rest holds a slash.
  if (dir_efi.size() <= 4 || !EqualNoCase(dir_efi.substr(0, 4), "efi/")) return {};
  std::string comp(dir_efi.substr(4));
  return IsSingleComponent(comp) ? comp : std::string();
}

// The own name of the store that holds boot/BCD by the state file (the
// last "\" part of its "BCD:" line); "" when the file is missing, reset or
// names none ("BCD:NotFound").
std::string StateBcdName(int bootfd) {
  // Only a regular file counts as the state file; a link or FIFO under that name gives "".
  const std::string state = FindNameNoCaseAt(bootfd, std::string(kStateFile));
  if (EntryKind(bootfd, state) != 'f') return {};
  // O_NONBLOCK keeps the open from waiting if the entry was swapped for a FIFO after the check.
  Fd in(::openat(bootfd, state.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return {};
  std::istringstream lines(ReadAll(in.get()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A case-sensitive starts-with test; the first "BCD:" line decides and any later ones are
    // ignored.
    if (line.rfind("BCD:", 0) != 0) continue;
    const std::string value = line.substr(4);
    if (value == "NotFound") return {};
    const size_t slash = value.rfind('\\');
    // "BCD:\Boot\BCD_W10" gives "BCD_W10"; a value without a backslash is returned whole.
    return slash == std::string::npos ? value : value.substr(slash + 1);
  }
  return {};
}

}  // namespace

std::string FindNameNoCase(const std::string& folder, const std::string& name) {
  // The folder is opened by path; the name is then looked up in that descriptor.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return {};
  return FindNameNoCaseAt(dir.get(), name);
}

bool IsSingleComponent(std::string_view name) {
  // "." and ".." are refused because they would leave the folder the name is resolved in.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  // 255 bytes is the longest name accepted as one component.
  return name.size() <= 255;
}

std::string DecodeHexLine(std::string_view line) {
  // The buffer holds half the input length; the count the codec returns trims it to the decoded
  // size.
  std::string out(line.size() / 2, '\0');
  size_t n = kes_codec_decode(line.data(), line.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// An empty id never matches, even against a bare "ID:" token.
bool EntryHasId(std::string_view decoded, std::string_view id) {
  if (id.empty()) return false;
  size_t i = 0;
  while (i < decoded.size()) {
    while (i < decoded.size() && decoded[i] == ' ') ++i;
    size_t j = i;
    while (j < decoded.size() && decoded[j] != ' ') ++j;
    // Runs of blanks are skipped, so "a  ID:X" yields the tokens "a" and "ID:X".
    std::string_view token = decoded.substr(i, j - i);
    // The comparison is exact and case-sensitive: id "W10" matches "ID:W10" but not "ID:W101" or
    // "id:W10".
    if (token.size() > 3 && token.substr(0, 3) == "ID:" && token.substr(3) == id) return true;
    i = j;
  }
  return false;
}

bool WriteCompanionConfig(const std::string& root) {
  try {
    WriteLog("Reset ZAM kestrun in %s", {root});
    const std::string inventory = FindPathNoCase(root, {"VELNO", "software.xml"});
    // Without an inventory nothing on the drive changes and the result is true.
    if (inventory.empty()) {
      WriteLog("File list not found");
      WriteLog("Kestrun file have been reset");
      return true;
    }
    WriteLog("Charge software's list");
    pugi::xml_document doc;
    std::string error;
    // A document that does not parse returns false before boot/ is touched.
    if (!XmlTryParse(doc, ReadDriveFile(root, inventory), &error)) {
      WriteLog("Inventory %s unreadable: %s", {inventory, error});
      return false;
    }
    std::vector<Software> items;
    bool has_companion = false;
    for (pugi::xml_node e : XmlRoot(doc).children()) {
      if (e.type() != pugi::node_element) continue;
      Software s;
      s.SetID(XmlAttribute(e, "ID"));
      s.SetDerivata(XmlAttribute(e, "Der"));
      // One Kestrun-derived item is enough to rebuild the file; without one the old file is only
      // removed.
      if (IsKestrunDerived(s.GetDerivata())) has_companion = true;
      for (pugi::xml_node c : e.children()) {
        if (c.type() != pugi::node_element) continue;
        const std::string_view n = c.name();
        // Inventory tags map to fields: SRC to DirEstrazione, BCD to NomeBCD, EFI to NomeSoftware.
        // A repeated tag overwrites the earlier one.
        if (n == "name") s.SetName(XmlText(c));
        else if (n == "SRC") s.SetDirEstrazione(XmlText(c));
        else if (n == "BCD") s.SetNomeBCD(XmlText(c));
        else if (n == "EFI") s.SetNomeSoftware(XmlText(c));
      }
      items.push_back(std::move(s));
    }
    WriteLog("List charged");

    Fd rootfd = OpenRoot(root);
    if (!rootfd.ok()) {
      WriteLog("Drive folder %s cannot be opened", {root});
      return false;
    }
    std::string boot_name = FindNameNoCaseAt(rootfd.get(), "boot");
    const char boot_kind = EntryKind(rootfd.get(), boot_name);
    // A file or link named boot stops the job, because the configuration could not be written
    // below it.
    if (boot_kind != 0 && boot_kind != 'd') {
      WriteLog("Kestrun configuration: %s%s is no folder; not written", {root, boot_name});
      return false;
    }
    Fd bootfd;
    if (boot_kind == 'd') {
      bootfd = Fd(::openat(rootfd.get(), boot_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const std::string old = FindNameNoCaseAt(bootfd.get(), std::string(kCompanionConfig));
      // The old configuration is deleted before has_companion is checked, and a failed unlink is
      // ignored.
      if (!old.empty()) ::unlinkat(bootfd.get(), old.c_str(), 0);
    }
    if (!has_companion) {
      WriteLog("Kestrun file have been reset");
      return true;
    }

    WriteLog("Creating Kestrun file configuration");
    pugi::xml_document out;
    XmlNewDocument(out, "ISOs");
    pugi::xml_node isos = XmlRoot(out);
    for (const Software& s : items) {
      if (!IsKestrunDerived(s.GetDerivata())) continue;
      pugi::xml_node e = isos.append_child("software");
      XmlSetAttribute(e, "ID", s.GetID());
      XmlSetAttribute(e, "name", s.GetName());
      // Only the two names in HasAllNames get DirEstrazione and DirEFI; other Kestrun items carry
      // only NomeBCD.
      const bool all = HasAllNames(s.GetDerivata());
      if (all) XmlAppendTextChild(e, "DirEstrazione", s.GetDirEstrazione());
      XmlAppendTextChild(e, "NomeBCD", s.GetNomeBCD());
      if (all) XmlAppendTextChild(e, "DirEFI", s.GetNomeSoftware());
    }
    if (boot_kind == 0) {
      boot_name = "boot";
      // boot/ is created only when it was missing; EEXIST is tolerated in case it appeared
      // meanwhile.
      if (::mkdirat(rootfd.get(), boot_name.c_str(), 0755) != 0 && errno != EEXIST) {
        WriteLog("Kestrun configuration: cannot create %sboot", {root});
        return false;
      }
    }
    // A failure while writing throws, and the catch below turns it into a log line and false.
    WriteCipheredFileWithKey(root + boot_name + "/" + std::string(kCompanionConfig), XmlSerialise(out), DataKey);
    WriteLog("File created");
    WriteLog("Kestrun file have been reset");
    return true;
  } catch (const std::exception& e) {
    TryWriteLog("Kestrun configuration not written: %s", {e.what()});
    return false;
  }
}

SoftwarePtr ReadCompanionEntry(const std::string& path, const std::string& id) {
  // A non-null item is always returned; on any failure its fields stay empty.
  auto item = std::make_shared<Software>();
  struct stat st;
  // stat follows a link, so the path must resolve to a regular file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return item;
  std::string text;
  try {
    text = ReadCipheredFileWithKey(path, DataKey);
  } catch (const std::exception& e) {
    TryWriteLog("Kestrun configuration %s unreadable: %s", {path, e.what()});
    return item;
  }
  pugi::xml_document doc;
  // Empty deciphered text counts as no document.
  if (text.empty() || !XmlTryParse(doc, text)) {
    TryWriteLog("Kestrun configuration %s is no document", {path});
    return item;
  }
  for (pugi::xml_node e : XmlRoot(doc).children()) {
    // There is no break after a match, so later elements with the same ID overwrite the fields
    // they hold.
    if (e.type() != pugi::node_element || XmlAttribute(e, "ID") != id) continue;
    item->SetID(id);
    item->SetName(XmlAttribute(e, "name"));
    for (pugi::xml_node c : e.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view n = c.name();
      if (n == "DirEstrazione") item->SetDirEstrazione(XmlText(c));
      else if (n == "NomeBCD") item->SetNomeBCD(XmlText(c));
      else if (n == "DirEFI") item->SetNomeSoftware(XmlText(c));
    }
  }
  return item;
}

std::string ReadRecoveryId(const std::string& path) {
  std::string id;
  for (const std::string& line : DriveFileLines(path)) {
    // Only lines holding "ID" in any case are looked at; e.g. "ID|W10" yields "W10".
    if (!ContainsNoCase(line, "ID")) continue;
    auto parts = SplitList(line, '|');
    if (parts.size() < 2) {
      TryWriteLog("Recovery file line without an ID part skipped: %s", {line});
      continue;
    }
    // Each qualifying line overwrites id, so the last one wins.
    id = parts[1];
  }
  return id;
}

bool RecoveryFileNamesId(const std::string& path, const std::string& id) {
  bool named = false;
  for (const std::string& line : DriveFileLines(path)) {
    if (!ContainsNoCase(line, "ID")) continue;
    auto parts = SplitList(line, '|');
    // The whole file is read even after a match.
    if (parts.size() >= 2 && parts[1] == id) named = true;
  }
  return named;
}

bool RenameNoReplaceIn(const std::string& folder, const std::string& from, const std::string& to,
                       std::string* error) {
  if (!IsSingleComponent(from) || !IsSingleComponent(to)) {
    if (error) *error = "refused name \"" + to + "\"";
    return false;
  }
  // An empty folder means the current one; both names are resolved in the same descriptor.
  Fd dir = OpenRoot(folder);
  if (!dir.ok()) {
    if (error) *error = "cannot open " + folder;
    return false;
  }
  return RenameNoReplace(dir.get(), from, dir.get(), to, error);
}

void RestoreWindowsBootNames(const std::string& root) {
  try {
    const std::string recovery = FindPathNoCase(root, {"sources", "recovery.txt"});
    if (recovery.empty()) {
      WriteLog("Recovery file not found in %s", {root});
      return;
    }
    WriteLog("Reading recovery file from %s", {root});
    // id is "" when no line qualifies.
    const std::string id = ReadRecoveryId(recovery);
    WriteLog("Recovery file read; reset names");
    const std::string config = FindPathNoCase(root, {"boot", std::string(kCompanionConfig)});
    if (config.empty()) {
      WriteLog("Kestrun configuration not found: names not have been reset");
      return;
    }
    // When no entry is found the names are empty, so each rename below is refused and logged
    // rather than attempted.
    SoftwarePtr item = ReadCompanionEntry(config, id);

    Fd rootfd = OpenRoot(root);
    if (!rootfd.ok()) return;
    std::string boot_name;
    // boot/ is opened without following a link; when it is missing bootfd is not ok and the store
    // steps are skipped.
    Fd bootfd = OpenSubdirNoCase(rootfd.get(), "boot", &boot_name);

    auto rename_one = [&](int dirfd, const std::string& from, const std::string& to, const std::string& shown) {
      std::string error;
      // Each target must be one component, so a name read from the drive cannot move an entry out
      // of its folder.
      if (!IsSingleComponent(to)) {
        WriteLog("Restore names: %s not renamed, refused name \"%s\"", {shown, to});
        return;
      }
      // An existing target makes the rename fail, leaving both entries as they were.
      if (RenameNoReplace(dirfd, from, dirfd, to, &error)) {
        WriteLog("--> %s", {shown + to});
      } else {
        WriteLog("Restore names: %s not renamed to %s: %s", {shown + from, to, error});
      }
    };

    // The boot configuration store: only the installer's own, as the state
    // file names it (a boot/BCD that the switch did not give it is another's).
    if (bootfd.ok()) {
      const std::string bcd = FindNameNoCaseAt(bootfd.get(), "BCD");
      const std::string held = StateBcdName(bootfd.get());
      if (EntryKind(bootfd.get(), bcd) == 'f') {
        // The case of the state file's name is ignored: state "BCD:\Boot\BCD_W10" and NomeBCD
        // "bcd_w10" rename boot/BCD to bcd_w10.
        if (!held.empty() && EqualNoCase(held, item->GetNomeBCD()))
          rename_one(bootfd.get(), bcd, item->GetNomeBCD(), root + boot_name + "/");
        else
          WriteLog("Restore names: %s is not the installer's store by the state file; left as it is",
                   {root + boot_name + "/" + bcd});
      }
      // The store of another item that the first switch recorded as put aside takes its name back.
      const std::string record = FindNameNoCaseAt(bootfd.get(), std::string(kBcdAsideRecord));
      const std::string aside = FindNameNoCaseAt(bootfd.get(), std::string(kBcdAside));
      if (EntryKind(bootfd.get(), record) == 'f') {
        Fd in(::openat(bootfd.get(), record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // The record must hold exactly "BCD.VELNO-OLD" after trimming.
        const bool ours = in.ok() && Trim(ReadAll(in.get())) == kBcdAside;
        // This runs after the installer's store has left the name BCD; with BCD still there the
        // no-replace rename fails.
        if (ours && !aside.empty()) rename_one(bootfd.get(), aside, "BCD", root + boot_name + "/");
        // The record is kept while the aside store still exists after a failed rename, so a later
        // run can try again.
        if (!ours || FindNameNoCaseAt(bootfd.get(), std::string(kBcdAside)).empty())
          ::unlinkat(bootfd.get(), record.c_str(), 0);
      } else if (!aside.empty()) {
        WriteLog("Restore names: %s was not put aside by the switch; left as it is", {root + boot_name + "/" + aside});
      }
    }
    // The setup folder.
    const std::string sources = FindNameNoCaseAt(rootfd.get(), "sources");
    // sources is renamed only when it is a folder, and gets the item's DirEstrazione.
    if (EntryKind(rootfd.get(), sources) == 'd') rename_one(rootfd.get(), sources, item->GetDirEstrazione(), root);
    // The UEFI boot folder: "efi/" and the installer's own folder name.
    std::string efi_name;
    Fd efifd = OpenSubdirNoCase(rootfd.get(), "efi", &efi_name);
    if (efifd.ok()) {
      const std::string ms = FindNameNoCaseAt(efifd.get(), "microsoft");
      if (EntryKind(efifd.get(), ms) == 'd') {
        // The UEFI name must be "efi/" plus one component; only that component is used inside the
        // efi folder.
        const std::string comp = EfiFolderComponent(item->GetNomeSoftware());
        if (comp.empty()) {
          WriteLog("Restore names: %s not renamed, refused name \"%s\"", {root + efi_name + "/" + ms, item->GetNomeSoftware()});
        } else {
          rename_one(efifd.get(), ms, comp, root + efi_name + "/");
        }
      }
    }
    WriteLog("Names have been reset");

    // The state file names no installer any more.
    if (bootfd.ok()) {
      const std::string state = FindNameNoCaseAt(bootfd.get(), std::string(kStateFile));
      if (EntryKind(bootfd.get(), state) == 'f') {
        // The state file is reset only after the renames, and only when it is a regular file;
        // failing to open it throws to the catch.
        Fd f(::openat(bootfd.get(), state.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!f.ok()) throw EntriesFileError("cannot rewrite " + root + boot_name + "/" + state);
        WriteAll(f.get(), kStateFileReset);
      }
    }
  } catch (const std::exception& e) {
    TryWriteLog("Restore names stopped: %s", {e.what()});
  }
}

bool RemoveEntriesFileLines(const std::string& root, const std::string& id) {
  Fd rootfd = OpenRoot(root);
  // A missing root, boot/ or entries file returns false without throwing or logging.
  if (!rootfd.ok()) return false;
  std::string boot_name;
  Fd bootfd = OpenSubdirNoCase(rootfd.get(), "boot", &boot_name);
  if (!bootfd.ok()) return false;
  const std::string entries = FindNameNoCaseAt(bootfd.get(), std::string(kEntriesFile));
  if (EntryKind(bootfd.get(), entries) != 'f') return false;

  WriteLog("Uninstall Windows %s", {id});
  const std::string staging_wanted = "_" + std::string(kEntriesFile);
  // An existing staging file keeps its content, and the kept lines are appended after it.
  std::string staging = FindNameNoCaseAt(bootfd.get(), staging_wanted);
  if (staging.empty()) {
    staging = staging_wanted;
    // O_EXCL creates the file empty and fails if the name appeared meanwhile.
    Fd created(::openat(bootfd.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!created.ok()) throw EntriesFileError("cannot create " + root + boot_name + "/" + staging);
    WriteSpecLog("Non ho trovato il file _ZAM_KES_EFI.COM e lo ho creato");
  }

  std::string data;
  {
    Fd in(::openat(bootfd.get(), entries.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) throw EntriesFileError("cannot open " + root + boot_name + "/" + entries);
    data = ReadAll(in.get());
  }
  // Every line, the last one also without its LF, is kept unless it names the ID.
  std::string kept;
  size_t pos = 0;
  // "A\r\nB" gives the lines "A" and "B" and becomes "A\nB\n": the CR is dropped and the last line
  // gains its LF.
  while (pos < data.size()) {
    size_t lf = data.find('\n', pos);
    size_t end = lf == std::string::npos ? data.size() : lf;
    std::string_view line(data.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty line decodes to "" and is kept.
    if (!EntryHasId(DecodeHexLine(line), id)) {
      kept.append(line);
      kept += '\n';
    }
    pos = lf == std::string::npos ? data.size() : lf + 1;
  }
  {
    Fd out(::openat(bootfd.get(), staging.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!out.ok()) throw EntriesFileError("cannot open " + root + boot_name + "/" + staging);
    WriteAll(out.get(), kept);
    // EINVAL from fsync, a file system that cannot sync the file, is not treated as a failure.
    if (::fsync(out.get()) != 0 && errno != EINVAL)
      throw EntriesFileError("cannot write " + root + boot_name + "/" + staging);
  }
  const std::string old_wanted = std::string(kEntriesFile) + ".OLD";
  const std::string old = FindNameNoCaseAt(bootfd.get(), old_wanted);
  // A previous .OLD file in any case is removed, so only one generation remains.
  if (!old.empty() && ::unlinkat(bootfd.get(), old.c_str(), 0) != 0)
    throw EntriesFileError("cannot delete " + root + boot_name + "/" + old);
  if (::renameat(bootfd.get(), entries.c_str(), bootfd.get(), old_wanted.c_str()) != 0)
    throw EntriesFileError("cannot rename " + root + boot_name + "/" + entries + ": " + std::strerror(errno));
  // This step writes to the name kEntriesFile; the .OLD file holds the previous content until the
  // staging file takes that name.
  if (::renameat(bootfd.get(), staging.c_str(), bootfd.get(), std::string(kEntriesFile).c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    // The drive keeps its old entries file.
    ::renameat(bootfd.get(), old_wanted.c_str(), bootfd.get(), entries.c_str());
    throw EntriesFileError("cannot rename " + root + boot_name + "/" + staging + ": " + reason);
  }
  return true;
}

}  // namespace velno
