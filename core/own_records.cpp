#include "core/own_records.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/regular_file.h"

namespace velno {

namespace {

constexpr size_t kMaxRecord = size_t{1} << 20;

// One thread at a time reads and rewrites the record.
std::mutex g_records;

std::string RecordPath() { return ProgramPath("CFG/own-places"); }

// File systems whose inode numbers may change when they are mounted again.
bool KeepsInodes(const struct statfs& sf) {
  switch (static_cast<uint64_t>(sf.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x65735546:  // FUSE (NTFS-3G among others)
    case 0x7366746e:  // NTFS (ntfs3)
    case 0x5346544e:  // NTFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x01021997:  // 9P
      return false;
    default:
      return true;
  }
}

std::vector<OwnRecord> ReadLocked() {
  std::vector<OwnRecord> records;
  if (ProgramFolder.empty()) return records;
  const ActingAs own(nullptr);
  if (!own.Taken()) return records;
  const std::string text = ReadRegularFile(RecordPath(), kMaxRecord).value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // kind=K self=I in=I token=T path=P
    OwnRecord r;
    size_t at = 0;
    bool ok = true;
    auto field = [&](const char* key) -> std::string {
      const std::string k = std::string(key) + "=";
      if (!ok || line.compare(at, k.size(), k) != 0) {
        ok = false;
        return {};
      }
      const size_t end = line.find(' ', at + k.size());
      std::string value = line.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
      at = end == std::string::npos ? line.size() : end + 1;
      return value;
    };
    r.kind = field("kind");
    const std::string self = field("self"), in = field("in");
    r.token = field("token");
    if (r.token == "-") r.token.clear();
    if (!ok || line.compare(at, 5, "path=") != 0) continue;  // a damaged line names nothing
    r.path = line.substr(at + 5);
    const auto s = OwnIdentity::Parse(self);
    const auto i = OwnIdentity::Parse(in);
    if (r.kind.empty() || !s || !i) continue;
    r.self = *s;
    r.in = *i;
    records.push_back(std::move(r));
  }
  return records;
}

bool WriteLocked(const std::vector<OwnRecord>& records, std::string* why) {
  if (ProgramFolder.empty()) {
    if (why) *why = "no program folder";
    return false;
  }
  std::string text;
  for (const OwnRecord& r : records) {
    text += "kind=" + r.kind + " self=" + r.self.Text() + " in=" + r.in.Text() +
            " token=" + (r.token.empty() ? std::string("-") : r.token) + " path=" + r.path + "\n";
  }
  // The program folder's CFG, which only the program's user can change.
  if (!text.empty()) {
    const ActingAs own(nullptr);
    if (own.Taken() && ::mkdir(ProgramPath("CFG").c_str(), 0755) != 0 && errno != EEXIST) {
      if (why) *why = std::strerror(errno);
      return false;
    }
  }
  return WriteOrRemoveRecord(RecordPath(), text, 0600, why);
}

// A word of the record holds no blank and no line break.
std::string Word(std::string s) {
  for (char& c : s)
    if (c == ' ' || c == '\n' || c == '\r') c = '_';
  return s;
}

}  // namespace

OwnIdentity OwnIdentity::Of(int fd) {
  OwnIdentity id;
  struct statx sx {};
  if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return id;
  id.known = true;
  id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.has_born = (sx.stx_mask & STATX_BTIME) != 0 && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0);
  if (id.has_born) {
    id.born_sec = sx.stx_btime.tv_sec;
    id.born_nsec = sx.stx_btime.tv_nsec;
  }
  struct statfs sf;
  if (::fstatfs(fd, &sf) == 0) {
    uint32_t halves[2];
    static_assert(sizeof(sf.f_fsid) == sizeof(halves));
    std::memcpy(halves, &sf.f_fsid, sizeof(halves));
    id.fsid = (uint64_t{halves[0]} << 32) | halves[1];
    id.has_fsid = id.fsid != 0;
    id.stable = KeepsInodes(sf);
  }
  // The kernel writes an int through the pointer it is given.
  long generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    int value = 0;
    std::memcpy(&value, &generation, sizeof value);
    id.has_generation = true;
    id.generation = static_cast<uint32_t>(value);
  }
  return id;
}

bool OwnIdentity::Matches(const OwnIdentity& found) const {
  if (!known || !found.known) return false;
  const bool same_fs = has_fsid && found.has_fsid ? fsid == found.fsid : dev == found.dev;
  if (!same_fs || ino != found.ino) return false;
  if (has_born && (!found.has_born || born_sec != found.born_sec || born_nsec != found.born_nsec)) return false;
  if (has_generation && (!found.has_generation || generation != found.generation)) return false;
  return true;
}

std::string OwnIdentity::Text() const {
  if (!known) return "-";
  const unsigned flags = (has_fsid ? 1u : 0u) | (has_born ? 2u : 0u) | (has_generation ? 4u : 0u) | (stable ? 8u : 0u);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRId64 ":%" PRIu32 ":%" PRIu32 ":%u", dev,
                ino, fsid, born_sec, born_nsec, generation, flags);
  return buf;
}

std::optional<OwnIdentity> OwnIdentity::Parse(const std::string& text) {
  OwnIdentity id;
  if (text == "-") return id;
  unsigned long long dev, ino, fsid;
  long long born_sec;
  unsigned born_nsec, generation, flags;
  int used = 0;
  if (std::sscanf(text.c_str(), "%llu:%llu:%llu:%lld:%u:%u:%u%n", &dev, &ino, &fsid, &born_sec, &born_nsec,
                  &generation, &flags, &used) != 7 ||
      static_cast<size_t>(used) != text.size())
    return std::nullopt;
  id.known = true;
  id.dev = dev;
  id.ino = ino;
  id.fsid = fsid;
  id.has_fsid = (flags & 1u) != 0;
  id.born_sec = born_sec;
  id.born_nsec = born_nsec;
  id.has_born = (flags & 2u) != 0;
  id.generation = generation;
  id.has_generation = (flags & 4u) != 0;
  id.stable = (flags & 8u) != 0;
  return id;
}

std::vector<OwnRecord> ReadOwnRecords() {
  const std::lock_guard<std::mutex> lock(g_records);
  return ReadLocked();
}

bool AddOwnRecord(const OwnRecord& record, std::string* why) {
  if (record.path.find('\n') != std::string::npos) {
    if (why) *why = "its path holds a line break";
    return false;
  }
  OwnRecord r = record;
  r.kind = Word(r.kind);
  r.token = Word(r.token);
  const std::lock_guard<std::mutex> lock(g_records);
  std::vector<OwnRecord> records = ReadLocked();
  records.push_back(std::move(r));
  return WriteLocked(records, why);
}

bool DropOwnRecords(const std::function<bool(const OwnRecord&)>& which, std::string* why) {
  const std::lock_guard<std::mutex> lock(g_records);
  std::vector<OwnRecord> records = ReadLocked();
  std::vector<OwnRecord> kept;
  for (OwnRecord& r : records)
    if (!which(r)) kept.push_back(std::move(r));
  if (kept.size() == records.size()) return true;
  return WriteLocked(kept, why);
}

std::string NewOwnToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace velno
