// Enciphered data files: the readers, the atomic writers and the files that
// the velno-cipher tool writes, checked against the real openssl.
#include "core/cipherfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "cipher_fixtures.h"
#include "core/cipher.h"
#include "core/globals.h"
#include "core/keys.h"
#include "core/process.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

const std::string kDecl(kXmlDeclaration);
const std::string kOtherKey = "SomeOtherKey4321";

ProcessOptions WithErrors() {
  ProcessOptions o;
  o.err = Stream::Capture;
  return o;
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Stored lines: each given plain line enciphered with `key`, "" as an empty line.
std::string Stored(const std::vector<std::string>& plain, const std::string& key, const char* end = "\n") {
  std::string text;
  for (const auto& line : plain) text += EncipherText(line, key) + end;
  return text;
}

class CipherFileTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    saved_data_key_ = DataKey;
    saved_active_ = ActiveFileKey;
    DataKey = BuildDataKey();
    ActiveFileKey.clear();
  }
  void TearDown() override {
    DataKey = saved_data_key_;
    ActiveFileKey = saved_active_;
    ProgramFolderTest::TearDown();
  }
  std::string CriticalLog() const {
    std::string found;
    for (const auto& e : fs::directory_iterator(Pf("log")))
      if (e.path().filename().string().starts_with("critical_log_")) found += ReadFile(e.path().string());
    return found;
  }
  std::string saved_data_key_, saved_active_;
};

TEST_F(CipherFileTest, RoundTripDropsLineBreaksAndTextBeforeTheDeclaration) {
  const std::string path = Pf("CFG/list.xml");  // CFG does not exist yet
  const std::string plain = "junk before\r\n" + kDecl + "\r\n<ISOs>\n\n  <software ID=\"a\"/>\t\n</ISOs>";
  WriteCipheredFileWithKey(path, plain, DataKey);
  const std::string expected = kDecl + "<ISOs><software ID=\"a\"/></ISOs>";
  EXPECT_EQ(ReadCipheredFileWithKey(path, DataKey), expected);
  EXPECT_EQ(ReadCipheredFile(path), expected);
  EXPECT_EQ(ActiveFileKey, DataKey);

  // One stored line per plain line, LF ended; the empty plain line stays empty.
  const std::string stored = ReadFile(path);
  EXPECT_EQ(Count(stored, "\n"), 6u);
  EXPECT_NE(stored.find("\n\n"), std::string::npos);
  EXPECT_EQ(stored.find('\r'), std::string::npos);

  WriteCipheredFileWithKey(Pf("empty.xml"), "", DataKey);
  EXPECT_EQ(ReadFile(Pf("empty.xml")), "");
  WriteCipheredFileWithKey(Pf("tail.xml"), kDecl + "\n<a/>\n", DataKey);
  EXPECT_EQ(Count(ReadFile(Pf("tail.xml")), "\n"), 2u);
}

TEST_F(CipherFileTest, WriteCipheredFileUsesTheActiveKey) {
  ActiveFileKey = kOtherKey;
  WriteCipheredFile(Pf("f.xml"), kDecl + "\n<a/>\n");
  EXPECT_EQ(ReadCipheredFileWithKey(Pf("f.xml"), kOtherKey), kDecl + "<a/>");
  EXPECT_EQ(ReadCipheredFileWithKey(Pf("f.xml"), DataKey), "");
}

TEST_F(CipherFileTest, EmptyLeadingLinesAreSkippedAndLogged) {
  const std::vector<std::string> lines = {kDecl, "<root>", "<x/>", "</root>"};
  WriteFile(Pf("plain.xml"), Stored(lines, DataKey));
  WriteFile(Pf("lead.xml"), "\n\r\n\n" + Stored(lines, DataKey, "\r\n"));
  const std::string expected = kDecl + "<root><x/></root>";
  EXPECT_EQ(ReadCipheredFile(Pf("plain.xml")), expected);
  EXPECT_EQ(Count(test::TodaysLog(), "not decripted UM"), 0u);
  EXPECT_EQ(ReadCipheredFile(Pf("lead.xml")), expected);
  EXPECT_EQ(Count(test::TodaysLog(), "File " + Pf("lead.xml") + " not decripted UM (3 lines)"), 1u);
  EXPECT_EQ(ReadCipheredFileWithKey(Pf("lead.xml"), DataKey), expected);
}

TEST_F(CipherFileTest, KeyIsTakenFromTheFirstLineThatDeciphersToTheDeclaration) {
  WriteFile(Pf("f.xml"), Stored({"<!-- not the declaration -->", kDecl, "<a/>"}, DataKey));
  EXPECT_EQ(ReadCipheredFile(Pf("f.xml")), kDecl + "<a/>");
  EXPECT_EQ(Count(test::TodaysLog(), "not decripted UM"), 1u);
}

TEST_F(CipherFileTest, ForeignKeyGivesAnEmptyText) {
  WriteFile(Pf("f.xml"), Stored({kDecl, "<a>", "</a>"}, kOtherKey));
  EXPECT_EQ(ReadCipheredFile(Pf("f.xml")), "");
  // One log line for the file, with the number of lines that did not decipher.
  EXPECT_EQ(Count(test::TodaysLog(), "not decripted UM"), 1u);
  EXPECT_EQ(Count(test::TodaysLog(), "File " + Pf("f.xml") + " not decripted UM (3 lines)"), 1u);
  EXPECT_EQ(ReadCipheredFileWithKey(Pf("f.xml"), DataKey), "");
  EXPECT_EQ(ReadCipheredFileWithKey(Pf("f.xml"), kOtherKey), kDecl + "<a></a>");
}

// A line that is no hexadecimal text never escapes as an exception: before the
// declaration it is a line that does not decipher, after it the whole file is
// unreadable (the callers' unknown-key road), never a silently shortened text.
TEST_F(CipherFileTest, DamagedLines) {
  const std::string good = Stored({kDecl, "<a>", "<b/>", "</a>"}, DataKey);
  WriteFile(Pf("before.xml"), "NOT HEX AT ALL\n" + good);
  EXPECT_EQ(ReadCipheredFile(Pf("before.xml")), kDecl + "<a><b/></a>");
  EXPECT_EQ(ReadCipheredFileWithKey(Pf("before.xml"), DataKey), kDecl + "<a><b/></a>");

  std::string damaged = good;
  const size_t second = good.find('\n') + 1;
  damaged[second + 5] = 'Q';  // inside the second stored line
  WriteFile(Pf("after.xml"), damaged);
  EXPECT_THROW(DecipherText(damaged.substr(second, 32), DataKey), ConversionError);
  EXPECT_EQ(ReadCipheredFile(Pf("after.xml")), "");
  EXPECT_EQ(ReadCipheredFileWithKey(Pf("after.xml"), DataKey), "");
  EXPECT_NE(test::TodaysLog().find("line 2 is no hexadecimal text"), std::string::npos);
}

TEST_F(CipherFileTest, ShortDataKeyFailsTheProbe) {
  DataKey = "short";
  WriteFile(Pf("f.xml"), Stored({kDecl, "<a/>"}, "short"));
  EXPECT_EQ(ReadCipheredFile(Pf("f.xml")), "");
  EXPECT_EQ(ActiveFileKey, "short");
  EXPECT_EQ(Count(CriticalLog(), "KS fail"), 2u);
  EXPECT_FALSE(ProbeCipherKey(EncipherText(kDecl, "short")));
  // The key itself is never written to a log.
  EXPECT_EQ(CriticalLog().find("short"), std::string::npos);
}

TEST_F(CipherFileTest, MissingFilesThrow) {
  EXPECT_THROW(ReadCipheredFile(Pf("nothing.xml")), std::system_error);
  EXPECT_THROW(ReadCipheredFileWithKey(Pf("nothing.xml"), DataKey), std::system_error);
  // Only one missing folder level is created.
  EXPECT_THROW(WriteCipheredFileWithKey(Pf("a/b/c.xml"), kDecl, DataKey), std::system_error);
  EXPECT_FALSE(test::Exists(Pf("a")));
}

TEST_F(CipherFileTest, AtomicWriteKeepsModeAndLeavesNoTemporaryFiles) {
  const std::string path = Pf("CFG/charger.xml");
  WriteCipheredFileWithKey(path, kDecl + "\n<old/>", DataKey);
  mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);  // a new file gets the usual mode

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  WriteCipheredFileWithKey(path, kDecl + "\n<new/>", DataKey);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadCipheredFileWithKey(path, DataKey), kDecl + "<new/>");

  // Through a symbolic link the file it points to is replaced and the link
  // stays; in the program folder as root the name itself is replaced and
  // nothing is written through the link.
  fs::create_symlink(path, Pf("CFG/link.xml"));
  WriteCipheredFileWithKey(Pf("CFG/link.xml"), kDecl + "\n<linked/>", DataKey);
  if (::geteuid() == 0) {
    EXPECT_FALSE(fs::is_symlink(Pf("CFG/link.xml")));
    EXPECT_EQ(ReadCipheredFileWithKey(path, DataKey), kDecl + "<new/>");
    EXPECT_EQ(ReadCipheredFileWithKey(Pf("CFG/link.xml"), DataKey), kDecl + "<linked/>");
  } else {
    EXPECT_TRUE(fs::is_symlink(Pf("CFG/link.xml")));
    EXPECT_EQ(ReadCipheredFileWithKey(path, DataKey), kDecl + "<linked/>");
  }
  fs::remove(Pf("CFG/link.xml"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Pf("CFG"))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"charger.xml"});
}

// Files written by velno-cipher: one enciphered line per plain line, which
// openssl deciphers back to the plain line (trimmed at both ends).
TEST_F(CipherFileTest, ToolFilesDecipherWithOpenssl) {
  const std::vector<std::string> plain = {kDecl, "<ZAM>", "  <item ID=\"av-1\" name=\"R\xC3\xA9scue 2026\">",
                                          "", "    <info>" + std::string(70, 'x') + "</info>", "  </item>",
                                          "</ZAM>"};
  std::string text;
  for (const auto& l : plain) text += l + "\n";
  WriteFile(Pf("plain.xml"), text);
  ProcessResult r = RunProcess(VELNO_CIPHER_TOOL, {"encipher-file", "data", Pf("plain.xml"), Pf("stored.xml")},
                               WithErrors());
  ASSERT_TRUE(r.Ok()) << r.errors;

  const std::string stored = ReadFile(Pf("stored.xml"));
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < stored.size();) {
    size_t nl = stored.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "last line without LF";
    lines.push_back(stored.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), plain.size());
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_EQ(l.size() % 32, 0u);
    joined += test::FromHex(l);  // throws on anything but hexadecimal digits
  }
  const std::string deciphered = test::OpensslEcb(test::KeyBlockOf(DataKey), joined, true, dir_);
  size_t pos = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(lines[i].size(), test::FramedText(plain[i]).size() * 2) << i;
    EXPECT_EQ(test::TrimLow(deciphered.substr(pos, lines[i].size() / 2)), test::TrimLow(plain[i])) << i;
    pos += lines[i].size() / 2;
  }

  r = RunProcess(VELNO_CIPHER_TOOL, {"decipher-file", "data", Pf("stored.xml")});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.output, ReadCipheredFile(Pf("stored.xml")));
  r = RunProcess(VELNO_CIPHER_TOOL, {"encipher-text", "key", "text"});
  EXPECT_EQ(r.output, EncipherText("text", "key") + "\n");
  r = RunProcess(VELNO_CIPHER_TOOL, {"decipher-text", "key", "nothex"}, WithErrors());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.errors, "");
}

}  // namespace
}  // namespace velno
