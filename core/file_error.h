// A file that could not be read or written, with the path it concerns, so
// that a report can name the file apart from the reason.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace velno {

class FileError : public std::system_error {
 public:
  FileError(int err, std::string path, const std::string& what)
      : std::system_error(err, std::generic_category(), what), path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace velno
