// The one check of GRUB2 script files in the tests: grub-script-check parses
// the file as GRUB does at boot.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace velno::test {

// Success when grub-script-check accepts the file; otherwise its message.
::testing::AssertionResult GrubScriptOk(const std::string& path);
// Every "*.cfg" file below the folder (recursively) must pass; a folder
// without any fails, so a test cannot pass by writing nothing.
::testing::AssertionResult GrubScriptsOkBelow(const std::string& folder);

}  // namespace velno::test
