// File access below a target root for the GRUB2 writers and the menu
// converters: every path is a normalised relative path (TargetPath::rel) and
// goes through the link-safe operations of the one path rule.
#pragma once

#include <string>
#include <string_view>

namespace velno {

// The whole file; false when it cannot be opened or read.
bool ReadFileBeneath(const std::string& root, const std::string& rel, std::string* text);
// Creates or replaces (append false) or appends to (append true) the file and
// writes text. Throws std::system_error when it cannot be opened or written.
void WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view text, bool append);
// The same without throwing: empty error_class on success, else the kind of
// failure ("FileCreateError", "FileWriteError") and the system's message.
struct FileWriteResult {
  std::string error_class;
  std::string message;
  bool ok() const { return error_class.empty(); }
};
FileWriteResult TryWriteFileBeneath(const std::string& root, const std::string& rel, std::string_view text,
                                    bool append);
// Whether a file or folder exists there (a link inside the root is followed).
bool ExistsBeneath(const std::string& root, const std::string& rel);
// Whether a plain file exists there.
bool FileExistsBeneath(const std::string& root, const std::string& rel);

}  // namespace velno
