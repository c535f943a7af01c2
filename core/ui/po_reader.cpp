#include "core/ui/po_reader.h"

#include <gettext-po.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>
#include <stdexcept>

namespace velno::ui {

namespace {

// The parser reports through these handlers; a fatal report must not
// return, so it jumps back to the reader.
thread_local std::jmp_buf* t_fatal = nullptr;
thread_local int t_errors = 0;
thread_local std::string t_first_error;

void Note(int severity, const char* text) {
  if (severity == PO_SEVERITY_WARNING) return;
  if (t_errors++ == 0 && text) t_first_error = text;
  if (severity == PO_SEVERITY_FATAL_ERROR && t_fatal) std::longjmp(*t_fatal, 1);
}

void XError(int severity, po_message_t, const char*, size_t, size_t, int, const char* text) { Note(severity, text); }

void XError2(int severity, po_message_t, const char*, size_t, size_t, int, const char* text1, po_message_t,
             const char*, size_t, size_t, int, const char*) {
  Note(severity, text1);
}

// Far above a translation of every text of the program.
constexpr off_t kMaxPoBytes = off_t{8} << 20;

}  // namespace

std::vector<PoEntry> ReadPoFile(const std::string& path) {
  std::vector<PoEntry> entries;
  struct po_xerror_handler handler = {XError, XError2};
  t_errors = 0;
  t_first_error.clear();
  // The file is opened without waiting and looked at first: only a regular
  // file of a translation's size is read, and the reader reads that very
  // file through its descriptor (a FIFO or a device in its place would hang
  // or fill the memory).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("translation file " + path + " cannot be read: " + std::strerror(errno));
  struct stat st {};
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refused = "not a regular file";
  else if (st.st_size > kMaxPoBytes) refused = "too large";
  if (refused) {
    ::close(fd);
    throw std::runtime_error("translation file " + path + " cannot be read: " + refused);
  }
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  std::jmp_buf jump;
  po_file_t file = nullptr;
  if (setjmp(jump) != 0) {
    t_fatal = nullptr;
    ::close(fd);
    throw std::runtime_error("translation file " + path + ": " + t_first_error);
  }
  t_fatal = &jump;
  file = po_file_read(opened.c_str(), &handler);
  t_fatal = nullptr;
  ::close(fd);
  if (!file) throw std::runtime_error("translation file " + path + " cannot be read");
  if (t_errors > 0) {
    po_file_free(file);
    throw std::runtime_error("translation file " + path + ": " + t_first_error);
  }
  for (const char* const* domain = po_file_domains(file); domain && *domain; ++domain) {
    po_message_iterator_t it = po_message_iterator(file, *domain);
    while (po_message_t msg = po_next_message(it)) {
      const char* id = po_message_msgid(msg);
      if (!id || !*id) continue;  // the header
      PoEntry e;
      if (const char* ctx = po_message_msgctxt(msg)) e.context = ctx;
      for (int i = 0;; ++i) {
        po_filepos_t pos = po_message_filepos(msg, i);
        if (!pos) break;
        if (const char* f = po_filepos_file(pos)) e.references.push_back(f);
      }
      e.msgid = id;
      if (const char* str = po_message_msgstr(msg)) e.msgstr = str;
      e.fuzzy = po_message_is_fuzzy(msg) != 0;
      e.obsolete = po_message_is_obsolete(msg) != 0;
      entries.push_back(std::move(e));
    }
    po_message_iterator_free(it);
  }
  po_file_free(file);
  return entries;
}

}  // namespace velno::ui
