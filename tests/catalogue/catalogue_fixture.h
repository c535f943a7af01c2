// Shared fixture of the catalogue tests: a fresh program folder with CFG/,
// the data key, a scripted Ui, and helpers that write enciphered fixtures with
// the program's own cipher code and read stores back as plain XML.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/cipher.h"
#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/keys.h"
#include "test_support.h"

namespace velno::test {

class CatalogueTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    saved_key_ = DataKey;
    saved_active_ = ActiveFileKey;
    DataKey = BuildDataKey();
    ActiveFileKey = DataKey;
    WriteFile(Pf("CFG/.keep"), "");
  }
  void TearDown() override {
    DataKey = saved_key_;
    ActiveFileKey = saved_active_;
    ProgramFolderTest::TearDown();
  }

  // A rule value as the catalogues store it.
  std::string Enc(const std::string& text) const { return EncipherText(text, DataKey); }
  // Stores a plain XML text as an enciphered data file CFG/<name>.
  // The declaration gets a line of its own, as the readers need.
  void WriteCfg(const std::string& name, std::string xml) const {
    const std::string decl(kXmlDeclaration);
    if (xml.rfind(decl, 0) == 0 && xml.compare(decl.size(), 1, "\n") != 0) xml.insert(decl.size(), "\n");
    WriteCipheredFileWithKey(Pf("CFG/" + name), xml, DataKey);
  }
  // The plain text of an enciphered store (lines joined without separators).
  std::string PlainCfg(const std::string& name) const { return ReadCipheredFileWithKey(Pf("CFG/" + name), DataKey); }
  // Every line of an enciphered store, deciphered, joined with LF: the exact
  // text that was written (leading blanks of each line are lost on storage).
  std::string StoredLines(const std::string& path) const {
    std::string out;
    std::string data = ReadFile(path);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      out += DecipherText(line, DataKey) + "\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }

  ScriptedUi ui;

 private:
  std::string saved_key_, saved_active_;
};

}  // namespace velno::test
