#include "catalogue/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "catalogue/xml.h"
#include "core/cipherfile.h"
#include "core/helpers.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/held_place.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

std::string DamagedText(const std::string& path, const std::string& aside) {
  return GuardedMsg("rsuserfiledamaged", "%s %s",
                    "File %s was damaged and has been moved to %s. VELNO goes on without it.", {path, aside});
}

// Whether the file lies in the program's CFG/ folder (the folder compared
// after links are resolved, the file's own name as it is).
bool InCfgFolder(const std::string& path) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  const fs::path cfg = fs::weakly_canonical(ProgramFolder + "/CFG", ec);
  return !ec && folder == cfg;
}

// A list the user picked that cannot be used: it is never renamed, the user
// only learns that it is not a list of this program.
void NotASavedList(const std::string& path, const std::string& reason) {
  WriteLog("File %s is not a saved list (%s), left as it is", {path, reason});
  ShowMessage(GuardedMsg("rsnotsavedlist", "%s", "File %s is not a list saved by VELNO.", {path}));
}

// A file that cannot be used: the program's own files of CFG/ are moved
// aside; a file the user picked elsewhere (a saved list) is left as it is.
void SetAside(const std::string& path, const std::string& reason) {
  if (InCfgFolder(path)) {
    MoveDamagedFileAside(path, reason);
    return;
  }
  NotASavedList(path, reason);
}

// A chosen path split into its folder ("." for a bare name) and its name.
struct ChosenPlace {
  std::string folder;
  std::string name;
};

ChosenPlace SplitChosen(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

[[noreturn]] void ChosenFail(int err, const std::string& path, const std::string& why) {
  throw std::system_error(err, std::generic_category(), path + ": " + why);
}

// The folder of a chosen file, held by the rule for a folder written into;
// when only that folder is missing, it is made in its held parent.
HeldFolder HoldChosenFolder(const ChosenPlace& place, const std::string& path) {
  if (place.name.empty() || place.name == "." || place.name == "..") ChosenFail(EISDIR, path, "no file name");
  std::string why;
  HeldFolder folder = HeldFolder::WalkToWrite(place.folder, &why);
  const int err = errno;
  if (!folder && err == ENOENT) {
    const ChosenPlace up = SplitChosen(place.folder);
    if (!up.name.empty() && up.name != "." && up.name != "..") {
      const HeldFolder parent = HeldFolder::WalkToWrite(up.folder);
      if (parent && parent.MakeFolder(up.name)) folder = parent.Sub(up.name);
    }
  }
  if (!folder) ChosenFail(err, path, "its folder " + place.folder + " may not be written: " + why);
  return folder;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void WriteChosenStore(const std::string& path, const pugi::xml_document& doc) {
  const ChosenPlace place = SplitChosen(path);
  const HeldFolder folder = HoldChosenFolder(place, path);
  const std::string content = EncipheredLines(XmlSerialise(doc), DataKey);
  // An existing plain file keeps its permission bits and its owner (a list
  // the user saves over stays his); a link or anything else at the name is
  // replaced by a new file of the default mode.
  mode_t mode = 0644;
  struct stat old {};
  const bool kept = folder.Stat(place.name, &old) && S_ISREG(old.st_mode);
  if (kept) mode = old.st_mode & 07777;
  std::string temp;
  int fd = folder.CreateTemp("." + place.name + ".tmp-", &temp, 0600);
  if (fd < 0) {
    const int err = errno;
    ChosenFail(err, path, std::string("cannot create a file in its folder: ") + std::strerror(err));
  }
  int err = 0;
  std::string what;
  if (kept && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)::fchown(fd, old.st_uid, old.st_gid);  // the mode is set after it: a change of owner may clear set-id bits
  if (!WriteAll(fd, content)) err = errno, what = "cannot write";
  else if (::fchmod(fd, mode) != 0 && errno != EPERM) err = errno, what = "cannot set its mode";
  else if (::fsync(fd) != 0 && errno != EINVAL) err = errno, what = "cannot flush";
  if (::close(std::exchange(fd, -1)) != 0 && err == 0) err = errno, what = "cannot close";
  if (err == 0 && !folder.Rename(temp, place.name)) err = errno, what = "cannot rename over it";
  if (err != 0) {
    folder.Remove(temp);
    ChosenFail(err, path, what + ": " + std::strerror(err));
  }
  (void)::fsync(folder.Fd());  // the rename itself lasting; best effort
}

StoreRead ReadChosenDocument(const std::string& path, pugi::xml_document& doc) {
  const ChosenPlace place = SplitChosen(path);
  if (place.name.empty() || place.name == "." || place.name == "..") return StoreRead::Missing;
  std::string why;
  const HeldFolder folder = HeldFolder::WalkToWrite(place.folder, &why);
  if (!folder) return StoreRead::Missing;  // the write that follows tells why
  struct stat st {};
  if (!folder.Stat(place.name, &st)) return StoreRead::Missing;
  if (S_ISLNK(st.st_mode)) {
    WriteLog("File %s is a link, not read: a new list replaces it", {path});
    return StoreRead::Missing;
  }
  const int fd = folder.Open(place.name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    WriteLog("File %s not read: %s", {path, std::strerror(errno)});
    return StoreRead::Missing;
  }
  std::string text;
  struct stat opened {};
  const bool plain = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size <= kMaxDataFileSize;
  if (plain) {
    try {
      text = ReadCipheredFileWithKey("/proc/self/fd/" + std::to_string(fd), DataKey);
    } catch (const std::system_error& e) {
      ::close(fd);
      WriteLog("File %s not read: %s", {path, std::strerror(e.code().value())});
      return StoreRead::Missing;
    }
  }
  ::close(fd);
  if (!plain) {
    WriteLog("File %s is not a regular file of a sane size, not read", {path});
    return StoreRead::Missing;
  }
  std::string error;
  if (text.empty() || !XmlTryParse(doc, text, &error)) {
    NotASavedList(path, text.empty() ? "empty or not deciphered" : "not well-formed: " + error);
    return StoreRead::Missing;
  }
  return StoreRead::Loaded;
}

std::string CfgPath(const std::string& name) { return ProgramFolder + "/CFG/" + name; }

std::string MoveDamagedFileAside(const std::string& path, const std::string& reason) {
  const std::string stamp = FormatLocalTime(Now(), "%Y%m%d-%H%M%S");
  std::string aside = path + ".damaged-" + stamp;
  std::error_code ec;
  for (int n = 2; fs::exists(aside, ec) && n < 1000; ++n) aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  fs::rename(path, aside, ec);
  if (ec) {
    // The file stays where it is; it counts as missing for this read, and the
    // next write of the store replaces it.
    WriteLog("User file %s damaged (%s), not moved: %s", {path, reason, ec.message()});
    ShowMessage(DamagedText(path, path));
    return "";
  }
  WriteLog("User file %s damaged (%s), moved to %s", {path, reason, aside});
  ShowMessage(DamagedText(path, aside));
  return aside;
}

StoreRead ReadUserDocument(const std::string& path, pugi::xml_document& doc, KeyChoice keys) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return StoreRead::Missing;
  // A FIFO, a device or a link to one in place of the user's file would hang
  // the start or fill the memory: it counts as damaged.
  const fs::file_status status = fs::status(path, ec);
  if (!ec && status.type() != fs::file_type::regular && status.type() != fs::file_type::directory) {
    SetAside(path, "not a regular file");
    return StoreRead::Missing;
  }
  if (!ec && status.type() == fs::file_type::regular && fs::file_size(path, ec) > static_cast<std::uintmax_t>(kMaxDataFileSize) && !ec) {
    SetAside(path, "too large");
    return StoreRead::Missing;
  }
  std::string text;
  try {
    text = keys == KeyChoice::Probe ? ReadCipheredFile(path) : ReadCipheredFileWithKey(path, DataKey);
  } catch (const std::system_error& e) {
    // Unreadable (a folder of that name, no permission): left where it is.
    WriteLog("User file %s not readable: %s", {path, e.what()});
    return StoreRead::Missing;
  }
  if (text.empty()) {
    SetAside(path, "empty or not deciphered");
    return StoreRead::Missing;
  }
  std::string error;
  if (!XmlTryParse(doc, text, &error)) {
    SetAside(path, "not well-formed: " + error);
    return StoreRead::Missing;
  }
  return StoreRead::Loaded;
}

void WriteStore(const std::string& path, const pugi::xml_document& doc) {
  WriteCipheredFileWithKey(path, XmlSerialise(doc), DataKey);
}

}  // namespace velno
