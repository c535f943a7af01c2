// A tool's output cut back into its lines, whatever the chunks it came in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/output_lines.h"

namespace velno {
namespace {

// Feeds the chunks in order, then calls Finish so that a last line without an end still reaches
// the callback, which collects every line.
std::vector<std::string> Lines(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  OutputLines lines([&](const std::string& l) { out.push_back(l); });
  for (const auto& c : chunks) lines.Feed(c);
  lines.Finish();
  return out;
}

// From the cases: "\n", "\r\n" and a lone "\r" each end a line, a trailing unended text comes out
// on Finish, and empty input gives no lines.
TEST(OutputLines, EveryCutOfTheOutputGivesTheSameLines) {
  using V = std::vector<std::string>;
  struct Case {
    std::string output;
    V lines;
  } cases[] = {
      {"", {}},
      {"Everything is Ok\n\nFiles: 2\n", {"Everything is Ok", "", "Files: 2"}},
      {"\n7-Zip [64]\n", {"", "7-Zip [64]"}},
      {"no end", {"no end"}},
      {"dos\r\nlines\r\n\r\n", {"dos", "lines", ""}},
      {"  6 of 12 MB\r 12 of 12 MB\rdone\n", {"  6 of 12 MB", " 12 of 12 MB", "done"}},
      {"a\n\rb\n\r", {"a", "b"}},  // a "\r" right after a line end makes no empty line
      {"tab\there\n", {"tab\there"}},
  };
  // Each output is fed whole, byte by byte, and in every three-piece cut (empty pieces included),
  // so a "\r\n" split between Feed calls must still end just one line.
  for (const auto& c : cases) {
    EXPECT_EQ(Lines({c.output}), c.lines) << c.output;
    V bytes;
    for (char ch : c.output) bytes.emplace_back(1, ch);
    EXPECT_EQ(Lines(bytes), c.lines) << c.output;
    for (size_t i = 0; i <= c.output.size(); ++i)
      for (size_t j = i; j <= c.output.size(); ++j)
        EXPECT_EQ(Lines({c.output.substr(0, i), c.output.substr(i, j - i), c.output.substr(j)}), c.lines)
            << c.output << " cut at " << i << " and " << j;
  }
}

TEST(OutputLines, AnEndlessLineComesInPiecesOfTheLimit) {
  // The input is 2 * kMaxLine + 5 bytes cut at 1000. It must come out as two full kMaxLine pieces,
  // then "xxxxx" at the newline.
  const std::string endless(OutputLines::kMaxLine * 2 + 5, 'x');
  const auto lines = Lines({endless.substr(0, 1000), endless.substr(1000), "\n"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), OutputLines::kMaxLine);
  EXPECT_EQ(lines[1].size(), OutputLines::kMaxLine);
  EXPECT_EQ(lines[2], "xxxxx");
}

}  // namespace
}  // namespace velno
