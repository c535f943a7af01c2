// Reading translation files with GNU gettext's PO parser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/globals.h"
#include "core/messages.h"
#include "core/translator.h"
#include "core/ui/po_reader.h"
#include "test_support.h"

namespace velno {
namespace {

using test::WriteFile;

const char* const kItalian =
    "msgid \"\"\n"
    "msgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\n"
    "#: unitrs.rsexit\n"
    "msgid \"Exit\"\n"
    "msgstr \"Esci\"\n"
    "\n"
    "#, fuzzy\n"
    "#: unitrs.rsyes\n"
    "msgid \"Yes\"\n"
    "msgstr \"Si\"\n"
    "\n"
    "#: tformmain.menufileexit.caption\n"
    "msgctxt \"tformmain.menufileexit.caption\"\n"
    "msgid \"Exit\"\n"
    "msgstr \"Esci\"\n"
    "\n"
    "msgctxt \"unitrs.rsfoundiso\"\n"
    "msgid \"Found %d software searching: %s\"\n"
    "msgstr \"Trovati %d software cercando: %s\"\n";

class PoReaderTest : public test::ProgramFolderTest {
 protected:
  void TearDown() override {
    ResetTranslations();
    ProgramFolderTest::TearDown();
  }
};

TEST_F(PoReaderTest, ReadsReferencesContextsAndFlags) {
  WriteFile(Pf("it.po"), kItalian);
  auto entries = ui::ReadPoFile(Pf("it.po"));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(PoEntryId(entries[0]), "unitrs.rsexit");
  EXPECT_EQ(entries[0].msgstr, "Esci");
  EXPECT_TRUE(entries[1].fuzzy);
  EXPECT_EQ(PoEntryId(entries[2]), "tformmain.menufileexit.caption");
  EXPECT_EQ(PoEntryId(entries[3]), "unitrs.rsfoundiso");
}

TEST_F(PoReaderTest, TheTranslatorAppliesARealFile) {
  WriteFile(Pf("languages/VELNO.it.po"), kItalian);
  Translator t(ui::ReadPoFile);
  ASSERT_TRUE(t.Apply("it"));
  EXPECT_EQ(Msg("rsexit"), "Esci");
  EXPECT_EQ(Msg("rsyes"), "Yes");
  EXPECT_EQ(GuardedMsg("rsfoundiso", "%d %s", "Found %d software searching: %s", {3, "x"}),
            "Trovati 3 software cercando: x");
}

TEST_F(PoReaderTest, ABrokenFileIsRefusedWithoutEndingTheProgram) {
  WriteFile(Pf("broken.po"), "msgid \"Exit\"\nmsgstr \"Esci\n\nthis is not a po file\n");
  EXPECT_THROW(ui::ReadPoFile(Pf("broken.po")), std::runtime_error);
  // The same text twice without a context is no valid translation file.
  WriteFile(Pf("twice.po"), "#: unitrs.rsexit\nmsgid \"Exit\"\nmsgstr \"Esci\"\n\n#: a.b\nmsgid \"Exit\"\nmsgstr \"E\"\n");
  EXPECT_THROW(ui::ReadPoFile(Pf("twice.po")), std::runtime_error);
  EXPECT_THROW(ui::ReadPoFile(Pf("missing.po")), std::runtime_error);
  // Read without waiting and within a limit: a named pipe no one writes, an
  // endless device, a file far larger than any translation.
  ASSERT_EQ(::mkfifo(Pf("fifo.po").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", Pf("zero.po"));
  WriteFile(Pf("huge.po"), kItalian);
  std::filesystem::resize_file(Pf("huge.po"), 200u << 20);
  for (const char* name : {"fifo.po", "zero.po", "huge.po"}) {
    EXPECT_THROW(ui::ReadPoFile(Pf(name)), std::runtime_error) << name;
  }
}

// The shipped Italian translation: a valid file whose every message entry
// names a message of the table and keeps the placeholders of its English text.
TEST_F(PoReaderTest, TheShippedItalianTranslationKeepsEveryPlaceholder) {
  auto entries = ui::ReadPoFile(std::string(VELNO_SOURCE_DIR) + "/data/languages/VELNO.it.po");
  ASSERT_GT(entries.size(), 200u);
  auto placeholders = [](const std::string& text) {
    std::string seq;
    for (size_t i = 0; i + 1 < text.size(); ++i)
      if (text[i] == '%') seq += text[++i];
    return seq;
  };
  size_t messages = 0;
  for (const auto& e : entries) {
    const std::string id = PoEntryId(e);
    if (id.rfind("unitrs.", 0) != 0) {
      // A text of a window: by its design name, or found by its English text.
      EXPECT_TRUE(id.empty() || id.rfind("tform", 0) == 0) << id;
      EXPECT_EQ(placeholders(e.msgstr), placeholders(e.msgid)) << e.msgid;
      continue;
    }
    const std::string name = id.substr(7);
    ASSERT_TRUE(HasMsg(name)) << name;
    EXPECT_EQ(placeholders(e.msgstr), placeholders(MsgDefault(name))) << name;
    ++messages;
  }
  EXPECT_GT(messages, 100u);
}

}  // namespace
}  // namespace velno
