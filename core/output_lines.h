// A tool's output, read in chunks, cut back into the lines the tool printed:
// each line reaches on_line whole, once its end has arrived, whatever the
// chunk boundaries were. A line ends at "\n", "\r\n" or a lone "\r" (a line
// that a terminal would overwrite, such as a progress count); the line end
// itself is not part of the line. An empty line that only a lone "\r" ends
// (a "\r" right after another line end) gives nothing. Finish gives the rest
// that no line end followed. A line longer than kMaxLine bytes is given in
// pieces of that size, so a tool that never ends a line holds no more.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velno {

class OutputLines {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit OutputLines(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {}
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  void Feed(std::string_view chunk);
  void Finish();

 private:
  void Emit();

  std::function<void(const std::string&)> on_line_;
  std::string pending_;
  bool after_cr_ = false;  // the last byte fed was a "\r" whose line is not given yet
};

}  // namespace velno
