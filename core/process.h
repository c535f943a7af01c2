// The one way the program runs outside programs: an executable and an argument
// list, never a shell line carrying outside data. A child's standard output is
// read through a pipe in chunks of at most 2048 bytes while it runs.
// Root commands go through `sudo -S -k -p ""` with the password written to
// sudo's standard input only; it never appears in an argument list or a log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velno {

// A child program could not be started.
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Stream { Capture, Discard, Inherit, ToStdout };

struct ProcessOptions {
  std::string workdir;                    // empty: the current folder
  std::vector<std::string> env;           // "NAME=value" added to or replacing the environment
  std::optional<std::string> input;       // written to standard input, which is then closed
  Stream out = Stream::Capture;           // standard output
  Stream err = Stream::Discard;           // standard error (ToStdout: into the output pipe)
  std::string out_file;                   // when set, standard output goes to this file instead
  std::vector<int> keep_fds;              // open descriptors the child gets under the same numbers
                                          // (for a "/proc/self/fd/N" argument); the caller keeps them open
};

// For as long as it lives, every program that this thread starts gets path
// as TMPDIR (unless its options set one): a temporary folder that only the
// program's user can change, such as the /proc path of a job's held folder,
// so that a tool never makes its temporary files in a folder another account
// may swap. The state is the thread's own; scopes nest.
class ToolTemporaryFolder {
 public:
  explicit ToolTemporaryFolder(std::string path);
  ~ToolTemporaryFolder();
  ToolTemporaryFolder(const ToolTemporaryFolder&) = delete;
  ToolTemporaryFolder& operator=(const ToolTemporaryFolder&) = delete;

 private:
  std::string saved_;
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or -1 when the child was ended by a signal
  int signal = 0;       // the ending signal, 0 when it exited
  std::string output;   // captured standard output (also holds standard error with ToStdout)
  std::string errors;   // captured standard error
  bool Ok() const { return exit_code == 0; }
};

constexpr size_t kChunkSize = 2048;

// A running child program.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();  // kills and reaps a child that still runs

  // Starts program (a path, or a name looked up on PATH) with args. Throws ProcessError.
  static Process Start(const std::string& program, const std::vector<std::string>& args,
                       const ProcessOptions& options = {});

  pid_t Pid() const { return pid_; }
  // Waits up to `wait` for output; returns the next chunk (at most 2048 bytes) of
  // standard output, an empty string when none came in time, std::nullopt at its end.
  // Standard error, when captured, is collected on the side (Errors()).
  std::optional<std::string> ReadChunk(std::chrono::milliseconds wait);
  // True while the child has not ended.
  bool Running();
  // Reads what is left, waits for the end and returns the exit status (-1 for a signal).
  int Wait();
  // Sends SIGTERM (or SIGKILL) to the child.
  void Terminate();
  void Kill();
  const std::string& Errors() const { return errors_; }
  int Signal() const { return signal_; }

 private:
  void Pump(int timeout_ms, std::string* out);
  void CloseAll();
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string input_;
  size_t input_pos_ = 0;
  std::string errors_;
  bool reaped_ = false;
  int status_ = -1, signal_ = 0;
  bool out_eof_ = true;
};

// Runs the program, waits for it and returns its status and captured output.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// Like RunProcess, and hands every chunk of standard output to on_chunk as it arrives.
ProcessResult RunProcessChunks(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options,
                               const std::function<void(std::string_view)>& on_chunk);

// True when sudo would ask for a password before running a command as root
// ("sudo -n -k true" fails). Root and password-less rules do not ask.
bool SudoAsksPassword();

// The argument list for sudo that runs program with args as root: with a
// password "-S -k -p '' program args" (the password comes on standard input),
// without one "-n -k program args".
std::vector<std::string> SudoArgs(const std::string& program, const std::vector<std::string>& args,
                                  bool with_password = true);

// Runs program with args as root and waits. The password (and a line end) goes
// to sudo's standard input only when sudo asks for one; otherwise the child's
// standard input is empty, so the password can never reach the child.
// options.input must be empty: standard input belongs to the password.
ProcessResult RunAsRoot(const std::string& program, const std::vector<std::string>& args,
                        const std::string& password, ProcessOptions options = {});
// Starts program with args as root without waiting (same rule for the password).
Process StartAsRoot(const std::string& program, const std::vector<std::string>& args,
                    const std::string& password, ProcessOptions options = {});

// Overwrites a secret's bytes before it is dropped.
void WipeString(std::string& secret);

}  // namespace velno
