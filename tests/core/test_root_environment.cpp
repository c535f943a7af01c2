#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/root_environment.h"

namespace velno {
namespace {

// A root run starts its libraries with none of the variables that would
// make them open a file another account named (curl's key log, OpenSSL's
// configuration and certificates, the tools' start-up files); other
// variables stay.
TEST(RootEnvironmentTest, ARootRunDropsTheVariablesThatNameLibraryFiles) {
  ASSERT_EQ(::geteuid(), 0u) << "the suite runs as root here";
  for (const char* name : {"SSLKEYLOGFILE", "OPENSSL_CONF", "SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_MODULES",
                           "WGETRC"}) {
    bool listed = false;
    for (const std::string& n : LibraryFileVariables()) listed = listed || n == name;
    EXPECT_TRUE(listed) << name;
  }
  for (const std::string& name : LibraryFileVariables()) ::setenv(name.c_str(), "/tmp/another/keylog.txt", 1);
  ::setenv("VELNO_TEST_KEPT", "kept", 1);
  ClearLibraryFileVariablesForRoot();
  for (const std::string& name : LibraryFileVariables()) EXPECT_EQ(std::getenv(name.c_str()), nullptr) << name;
  ASSERT_NE(std::getenv("VELNO_TEST_KEPT"), nullptr);
  EXPECT_STREQ(std::getenv("VELNO_TEST_KEPT"), "kept");
  ::unsetenv("VELNO_TEST_KEPT");
}

}  // namespace
}  // namespace velno
