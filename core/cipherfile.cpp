#include "core/cipherfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/atomic_file.h"
#include "core/helpers.h"
#include "core/cipher.h"
#include "core/file_error.h"
#include "core/globals.h"
#include "core/log.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// `what` is built after errno has been taken, so it cannot change it.
[[noreturn]] void ThrowErrno(int err, const std::string& path, const char* what) {
  throw FileError(err, path, what + path);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string ReadWholeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) ThrowErrno(errno, path, "cannot open ");
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno(errno, path, "cannot read ");
  // Only regular files of a sane size are data files: a device or a FIFO
  // (or a link to one) would never end or fill the memory.
  if (!S_ISREG(st.st_mode)) ThrowErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path, "not a regular file: ");
  if (st.st_size > kMaxDataFileSize) ThrowErrno(EFBIG, path, "too large: ");
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    if (data.size() > static_cast<size_t>(kMaxDataFileSize)) ThrowErrno(EFBIG, path, "too large: ");
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, path, "cannot read ");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Calls f(line) for every line of `text`: LF or CR LF end a line; a last line
// without a line end counts, an empty tail does not.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Every probe stores the same value, the data key; assigning only when it
// differs means that, once the first file has been read at start-up, probes
// on other threads only read ActiveFileKey.
void SetActiveFileKey(const std::string& key) {
  if (ActiveFileKey != key) ActiveFileKey = key;
}

// The probe on one line with the file's cipher (made from `key`, the data key).
bool Probe(TextCipher& cipher, const std::string& key, std::string_view line, std::string& plain) {
  SetActiveFileKey(key);
  if (!key.empty() && key.size() < 12) {
    WriteCriticalLog("KS fail");
    return false;
  }
  return cipher.TryDecipher(line, plain) && plain == kXmlDeclaration;
}

void ReplaceFile(const std::string& path, const std::string& content) {
  fs::path target(path);
  std::error_code ec;
  // The one missing folder is created; a failure shows when the file is created.
  if (target.has_parent_path() && !fs::exists(target.parent_path(), ec)) {
    fs::create_directory(target.parent_path(), ec);
  }
  ReplaceFileAtomically(path, content);
}

}  // namespace

bool ProbeCipherKey(std::string_view line) {
  const std::string key = DataKey;
  TextCipher cipher(key);
  std::string plain;
  return Probe(cipher, key, line, plain);
}

std::string ReadCipheredFile(const std::string& path) {
  const std::string data = ReadWholeFile(path);
  const std::string key = DataKey;
  TextCipher cipher(key);
  const std::string not_deciphered = "File " + EscapeControls(path) + " not decripted UM";
  std::string result;
  std::string plain;
  bool chosen = false;
  bool damaged = false;
  size_t number = 0;
  size_t undeciphered = 0;
  ForEachLine(data, [&](std::string_view line) {
    if (damaged) return;
    ++number;
    if (!line.empty()) {
      if (!chosen) {
        chosen = Probe(cipher, key, line, plain);
        if (chosen) result += plain;
      } else if (cipher.TryDecipher(line, plain)) {
        result += plain;
      } else {
        WriteLog("File %s not decripted: line %s is no hexadecimal text", {path, std::to_string(number)});
        damaged = true;
        result.clear();
        return;
      }
    }
    if (result.empty()) ++undeciphered;
  });
  // One line per file, however many junk lines it holds.
  if (undeciphered > 0) WriteLog("%s (%s lines)", {not_deciphered, std::to_string(undeciphered)});
  return result;
}

std::string ReadCipheredFileWithKey(const std::string& path, std::string_view key) {
  const std::string data = ReadWholeFile(path);
  TextCipher cipher(key);
  std::string result;
  std::string plain;
  bool started = false;
  bool damaged = false;
  ForEachLine(data, [&](std::string_view line) {
    if (damaged || line.empty()) return;
    if (!cipher.TryDecipher(line, plain)) {
      if (started) {
        damaged = true;
        result.clear();
      }
      return;
    }
    if (plain.empty()) return;
    if (!started && plain == kXmlDeclaration) started = true;
    if (started) result += plain;
  });
  return result;
}

void WriteCipheredFile(const std::string& path, std::string_view text) {
  const std::string key = ActiveFileKey;
  WriteCipheredFileWithKey(path, text, key);
}

void WriteCipheredFileWithKey(const std::string& path, std::string_view text, std::string_view key) {
  ReplaceFile(path, EncipheredLines(text, key));
}

std::string EncipheredLines(std::string_view text, std::string_view key) {
  TextCipher cipher(key);
  std::string content;
  content.reserve(text.size() * 2 + text.size() / 8 + 64);
  ForEachLine(text, [&](std::string_view line) {
    cipher.EncipherAppend(line, content);
    content += '\n';
  });
  return content;
}

}  // namespace velno
