#include "bootmenus/splits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velno {
namespace {

using Parts = std::vector<std::string>;

struct SplitCase {
  const char* text;
  Parts menu_value;    // SplitMenuValue (single and double quotes protect)
  Parts normal_entry;  // SplitNormalEntry (double quotes only)
};

TEST(MenuSplits, MenuValueAndNormalEntryTable) {
  const SplitCase cases[] = {
      {"kernel /memtest|/boot/mt.bin", {"kernel /memtest", "/boot/mt.bin"}, {"kernel /memtest", "/boot/mt.bin"}},
      {"Foo|kernel /foo/vmlinuz|initrd=/foo/i.gz",
       {"Foo", "kernel /foo/vmlinuz", "initrd=/foo/i.gz"},
       {"Foo", "kernel /foo/vmlinuz", "initrd=/foo/i.gz"}},
      // Blanks at a part's start go, empty parts go, trailing blanks stay.
      {"  a ||  b|  |", {"a ", "b"}, {"a ", "b"}},
      {"", {}, {}},
      // CR and LF cut like "|", also inside quotes.
      {"a\r\nb|c\nd", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {"x \"p|q\r|r\"", {"x \"p", "q", "r\""}, {"x \"p", "q", "r\""}},
      // Quotes protect and stay.
      {"L|KERNEL /g.exe|--config-file=\"a|b\"", {"L", "KERNEL /g.exe", "--config-file=\"a|b\""},
       {"L", "KERNEL /g.exe", "--config-file=\"a|b\""}},
      {"'a|b'|c", {"'a|b'", "c"}, {"'a", "b'", "c"}},
      // An apostrophe in a label pairs with a later one in the list split;
      // the normal-entry split keeps the entry's parts.
      {"Tom's|kernel /k|x='1|2'", {"Tom's|kernel /k|x='1", "2'"}, {"Tom's", "kernel /k", "x='1", "2'"}},
      // A lone quote protects nothing.
      {"a\"b|c", {"a\"b", "c"}, {"a\"b", "c"}},
      {"a'b|c|d", {"a'b", "c", "d"}, {"a'b", "c", "d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitMenuValue(c.text), c.menu_value) << c.text;
    EXPECT_EQ(SplitNormalEntry(c.text), c.normal_entry) << c.text;
  }
  // The custom item's APPEND lines.
  EXPECT_EQ(SplitMenuValue("APPEND a=1;INITRD /b", ';'), (Parts{"APPEND a=1", "INITRD /b"}));
  EXPECT_EQ(SplitMenuValue("a|b;c", ';'), (Parts{"a|b", "c"}));
}

TEST(MenuSplits, SplitCrlfTokensTable) {
  const std::pair<const char*, Parts> cases[] = {
      {"kernel-args @crlf initrd=x", {"kernel-args ", "initrd=x"}},
      {"a=1 @crlf INITRD /y @crlf b", {"a=1 ", "INITRD /y", "b"}},
      {"plain text", {"plain text"}},
      {"", {""}},
      // A marker at the very end is no marker.
      {"a @crlf", {"a @crlf"}},
      // One character after the marker: it is dropped, the last line is empty.
      {"a @crlf ", {"a ", ""}},
      // Case matters.
      {"a @CRLF b", {"a @CRLF b"}},
      // Without blanks around it the neighbours are eaten.
      {"ab@crlfcd@crlfef", {"ab", "", "f"}},
      {"@crlf x", {"", "x"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(SplitCrlfTokens(text), lines) << text;
}

TEST(MenuSplits, OneLineKeepsTabsAndBlanksControls) {
  EXPECT_EQ(OneLine("a\rb\nc\td\x01" "e\x7f"), "a b c\td e ");
  EXPECT_EQ(OneLine("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(MenuSplits, MenuReplaceNoCase) {
  EXPECT_EQ(MenuReplaceNoCase("/direstrazione/k DIRESTRAZIONE", "DirEstrazione", "abc"), "/abc/k abc");
  EXPECT_EQ(MenuReplaceNoCase("x", "", "y"), "x");
  EXPECT_EQ(MenuReplaceNoCase("aaa", "a", "aa"), "aaaaaa");
}

}  // namespace
}  // namespace velno
