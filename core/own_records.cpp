/*
 * The record is kept as a text file, and every public call takes g_records before using it.
 * ReadLocked parses the whole file into entries; the caller changes that vector; WriteLocked then
 * writes every entry back through WriteOrRemoveRecord. A damaged line is skipped on reading, so
 * the next rewrite leaves it out. NewOwnToken touches no shared state.
 */
#include "core/own_records.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/regular_file.h"

namespace velno {

namespace {

// The read limit of 1 MiB passed to ReadRegularFile. A failed read counts as an empty record,
// through value_or.
constexpr size_t kMaxRecord = size_t{1} << 20;

// One thread at a time reads and rewrites the record.
std::mutex g_records;

std::string RecordPath() { return ProgramPath("CFG/own-places"); }

std::vector<OwnRecord> ReadLocked() {
  std::vector<OwnRecord> records;
  if (ProgramFolder.empty()) return records;
  // Reads with the program's own identity; if that identity cannot be taken, the result is an
  // empty list.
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
    // The fields must appear in fixed order, each as "key=" and ending at a blank. After the first
    // mismatch, ok stays false and every later field comes back empty.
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
    // path= comes last and runs to the end of the line, so a path may hold blanks.
    if (!ok || line.compare(at, 5, "path=") != 0) continue;  // a damaged line names nothing
    r.path = line.substr(at + 5);
    const auto s = OwnIdentity::Parse(self);
    const auto i = OwnIdentity::Parse(in);
    // An empty kind, or an identity that does not parse, also drops the line.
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
    // The CFG folder is made only when there is text to write; an existing folder is accepted.
    if (own.Taken() && ::mkdir(ProgramPath("CFG").c_str(), 0755) != 0 && errno != EEXIST) {
      if (why) *why = std::strerror(errno);
      return false;
    }
  }
  return WriteOrRemoveRecord(RecordPath(), text, 0600, why);
}

// A word of the record holds no blank and no line break.
std::string Word(std::string s) {
  // Example: the kind "a b" is written as "a_b", so the line still splits at its blanks.
  for (char& c : s)
    if (c == ' ' || c == '\n' || c == '\r') c = '_';
  return s;
}

}  // namespace

std::vector<OwnRecord> ReadOwnRecords() {
  const std::lock_guard<std::mutex> lock(g_records);
  return ReadLocked();
}

bool AddOwnRecord(const OwnRecord& record, std::string* why) {
  // A line break would split the entry in two. Blanks are allowed, because the path is the last
  // field.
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
  // When nothing matches, the file is not rewritten and the call reports success.
  if (kept.size() == records.size()) return true;
  return WriteLocked(kept, why);
}

std::string NewOwnToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // A partial read keeps filling the buffer and EINTR retries the call; any other error, or a
  // return of zero, throws.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two digits, high nibble first; for example, byte 165 gives "a5". Sixteen
  // bytes give 32 digits.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace velno
