/*
 * Runs shell lines for test set-up and keeps Tools() intact across a test: ToolsGuard copies it
 * when constructed and writes the copy back when destroyed.
 */
#include "fakes.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "drives/tools.h"

namespace velno::test {

std::string Sh(const std::string& line, bool must_succeed) {
  ProcessOptions o;
  // Standard error joins the output, so a failing line's error text appears in the test's failure
  // message.
  o.err = Stream::ToStdout;
  ProcessResult r = RunProcess("/bin/sh", {"-c", line}, o);
  if (must_succeed) {
    EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.output;
  }
  return r.output;
}

struct ToolsGuard::Saved {
  DriveTools tools;
};

ToolsGuard::ToolsGuard() : saved_(new Saved{Tools()}) {}
ToolsGuard::~ToolsGuard() {
  Tools() = saved_->tools;
  delete saved_;
}

}  // namespace velno::test
