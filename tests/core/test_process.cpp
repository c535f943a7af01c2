#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/process.h"
#include "test_support.h"

namespace velno {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteScript;

// A fake program that writes down each argument it got on a line of its own,
// its working folder and its standard input.
void WriteRecorder(const TempDir& dir, const std::string& name) {
  WriteScript(dir / name,
              "out=\"$(dirname \"$0\")/record.txt\"\n"
              ": > \"$out\"\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
              "printf 'cwd=%s\\n' \"$PWD\" >> \"$out\"\n"
              "printf 'stdin=%s\\n' \"$(cat)\" >> \"$out\"\n");
}

TEST(ProcessTest, ArgumentsReachTheChildUninterpreted) {
  TempDir dir;
  WriteRecorder(dir, "rec");
  const std::vector<std::string> args = {"a b", "", "$PATH", "it's", "\"q\"", "; rm -rf /", "*", "`id`"};
  ProcessOptions opts;
  opts.workdir = dir.path();
  ProcessResult r = RunProcess(dir / "rec", args, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(dir / "record.txt"),
            "[a b]\n[]\n[$PATH]\n[it's]\n[\"q\"]\n[; rm -rf /]\n[*]\n[`id`]\ncwd=" + dir.path() + "\nstdin=\n");
}

// A descriptor the caller names in keep_fds reaches the child under its
// number (the child reads the file by /proc/self/fd/N); the caller's other
// descriptors, close-on-exec, do not.
TEST(ProcessTest, KeptDescriptorsAloneReachTheChild) {
  TempDir dir;
  test::WriteFile(dir / "kept.txt", "kept");
  test::WriteFile(dir / "other.txt", "other");
  const int kept = ::open((dir / "kept.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int other = ::open((dir / "other.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 3);
  ASSERT_GE(other, 3);
  ProcessOptions opts;
  opts.keep_fds = {kept};
  const std::string k = "/proc/self/fd/" + std::to_string(kept), o = "/proc/self/fd/" + std::to_string(other);
  ProcessResult r = RunProcess("sh", {"-c", "cat " + k + "; test -e " + o + " && echo leaked; true"}, opts);
  EXPECT_EQ(r.output, "kept");
  // The caller's descriptor keeps its close-on-exec mark.
  EXPECT_EQ(RunProcess("sh", {"-c", "test -e " + k + " && echo leaked; true"}).output, "");
  ::close(kept);
  ::close(other);
}

TEST(ProcessTest, CapturesOutputInChunksAndStatus) {
  // 10,000 bytes of output arrive in chunks of at most 2048 bytes.
  std::vector<size_t> sizes;
  ProcessResult r = RunProcessChunks("sh", {"-c", "head -c 10000 /dev/zero | tr '\\0' x; echo err >&2; exit 3"}, {},
                                     [&](std::string_view c) { sizes.push_back(c.size()); });
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, std::string(10000, 'x'));
  EXPECT_TRUE(r.errors.empty());
  size_t total = 0;
  for (size_t s : sizes) {
    EXPECT_LE(s, kChunkSize);
    total += s;
  }
  EXPECT_EQ(total, 10000u);
}

TEST(ProcessTest, StandardErrorCapturedOrMerged) {
  ProcessOptions opts;
  opts.err = Stream::Capture;
  ProcessResult r = RunProcess("sh", {"-c", "echo out; echo err >&2"}, opts);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errors, "err\n");
  opts.err = Stream::ToStdout;
  r = RunProcess("sh", {"-c", "echo out; echo err >&2"}, opts);
  EXPECT_EQ(r.output, "out\nerr\n");
}

// The tools a thread starts within a ToolTemporaryFolder get its TMPDIR
// (unless their options name one); another thread's tools, and this thread's
// after the scope, get the program's own.
TEST(ProcessTest, AThreadsToolTemporaryFolderIsItsOwn) {
  auto tmpdir = [](const ProcessOptions& o = {}) { return RunProcess("printenv", {"TMPDIR"}, o).output; };
  const test::EnvVar own("TMPDIR", "/somebody/elses");
  {
    const ToolTemporaryFolder scope("/proc/1/fd/9");
    EXPECT_EQ(tmpdir(), "/proc/1/fd/9\n");
    ProcessOptions named;
    named.env = {"TMPDIR=/named"};
    EXPECT_EQ(tmpdir(named), "/named\n");
    std::string other;
    std::thread([&] { other = tmpdir(); }).join();
    EXPECT_EQ(other, "/somebody/elses\n");
  }
  EXPECT_EQ(tmpdir(), "/somebody/elses\n");
}

TEST(ProcessTest, InputOutputFileAndEnvironment) {
  TempDir dir;
  ProcessOptions opts;
  opts.input = "hello\n";
  opts.out_file = dir / "out.txt";
  opts.env = {"VELNO_TEST_VAR=a b"};
  ProcessResult r = RunProcess("sh", {"-c", "cat; printf '%s' \"$VELNO_TEST_VAR\""}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "hello\na b");
}

TEST(ProcessTest, LargeInputToAChildThatDoesNotReadIt) {
  ProcessOptions opts;
  opts.input = std::string(1 << 20, 'z');
  ProcessResult r = RunProcess("true", {}, opts);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessTest, MissingProgramThrows) {
  EXPECT_THROW(RunProcess("/nonexistent/velno-no-such-program", {}), ProcessError);
}

TEST(ProcessTest, KilledChildReportsSignal) {
  Process p = Process::Start("sleep", {"30"});
  EXPECT_TRUE(p.Running());
  p.Terminate();
  EXPECT_EQ(p.Wait(), -1);
  EXPECT_EQ(p.Signal(), 15);
}

TEST(ProcessTest, RootCommandGetsPasswordOnStandardInputOnly) {
  TempDir dir;
  // A fake sudo first on PATH: records its arguments and what came on stdin.
  WriteScript(dir / "sudo",
              "out=\"$(dirname \"$0\")/sudo.txt\"\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
              "IFS= read -r pw; printf 'stdin=%s\\n' \"$pw\" >> \"$out\"\n"
              "[ \"$pw\" = 's3cret pw' ] || exit 1\n"
              "shift 4; exec \"$@\"\n");
  std::string path = dir.path() + ":" + std::getenv("PATH");
  ProcessOptions opts;
  opts.env = {"PATH=" + path};
  ::setenv("PATH", path.c_str(), 1);
  ProcessResult r = RunAsRoot("echo", {"x y"}, "s3cret pw", opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "x y\n");
  std::string rec = ReadFile(dir / "sudo.txt");
  // First the probe whether sudo asks, then the command with the password on stdin.
  EXPECT_EQ(rec, "[-n]\n[-k]\n[true]\nstdin=\n[-S]\n[-k]\n[-p]\n[]\n[echo]\n[x y]\nstdin=s3cret pw\n");
  ::setenv("PATH", path.substr(path.find(':') + 1).c_str(), 1);
}

TEST(ProcessTest, PasswordReachesSudoOnlyWhenItAsks) {
  TempDir dir;
  // A child that tells what arrived on its standard input.
  WriteScript(dir / "child", "printf 'stdin:'; cat; echo\n");
  if (::geteuid() == 0) {
    // The real sudo does not ask root: the child's input stays empty.
    EXPECT_FALSE(SudoAsksPassword());
    EXPECT_EQ(RunAsRoot(dir / "child", {}, "s3cret").output, "stdin:\n");
  }
  // A sudo that asks: the password goes to it, and nothing more to the child.
  WriteScript(dir / "sudo",
              "case \"$1\" in -n) exit 1 ;; esac\n"
              "read pw; [ \"$pw\" = s3cret ] || exit 1\n"
              "shift 4; exec \"$@\"\n");
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
  EXPECT_TRUE(SudoAsksPassword());
  ProcessResult r = RunAsRoot(dir / "child", {}, "s3cret");
  Process started = StartAsRoot(dir / "child", {}, "s3cret");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "stdin:\n");
  std::optional<std::string> chunk;
  std::string out;
  while ((chunk = started.ReadChunk(std::chrono::milliseconds(100)))) out += *chunk;
  EXPECT_EQ(started.Wait(), 0);
  EXPECT_EQ(out, "stdin:\n");
}

}  // namespace
}  // namespace velno
