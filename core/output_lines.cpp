/*
 * Feed walks the input byte by byte with a single flag. A "\r" is held in after_cr_ until the next
 * byte shows whether it began "\r\n" or stood alone. Emit swaps out pending_, so the buffer is
 * already empty when the callback runs.
 */
#include "core/output_lines.h"

namespace velno {

void OutputLines::Emit() {
  std::string line;
  line.swap(pending_);
  on_line_(line);
}

void OutputLines::Feed(std::string_view chunk) {
  for (char c : chunk) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {  // "\r\n": one line end
        Emit();
        continue;
      }
      if (!pending_.empty()) Emit();  // a lone "\r"
    }
    if (c == '\r') {
      after_cr_ = true;
    } else if (c == '\n') {
      Emit();
    } else {
      pending_ += c;
      if (pending_.size() >= kMaxLine) Emit();
    }
  }
}

void OutputLines::Finish() {
  after_cr_ = false;
  if (!pending_.empty()) Emit();
}

}  // namespace velno
