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

// For as long as it lives, every program that this thread starts inherits
// these open descriptors (of places the job holds) under their numbers, as
// if named in keep_fds, and a confined tool of a root job may write beneath
// them: a list file a tool reads may then name places below them as
// "/proc/self/fd/N" (a confined tool cannot reach the program's own /proc
// entry). The caller keeps them open; scopes nest.
class ToolDescriptors {
 public:
  explicit ToolDescriptors(std::vector<int> fds);
  ~ToolDescriptors();
  ToolDescriptors(const ToolDescriptors&) = delete;
  ToolDescriptors& operator=(const ToolDescriptors&) = delete;

 private:
  size_t saved_size_;
};

// For as long as it lives, the programs that this thread starts are the tools
// of a root job, which runs among folders that other accounts can change:
// - The runner refuses (ProcessError naming the argument) to start a tool
//   with a path that passes through a folder another account can change
//   (ToolPathRefusal): an argument starting with "/", or a path attached to
//   an option ("-o/x", "--name=/x", "of=/x"), an environment value given in
//   the options, the working folder and the output file. A path below the
//   /proc path of a folder the program holds, or in a place only root (or
//   the program's user) can change, passes; so does one beneath the places
//   the job names here (the drive's device and mount point).
// - Where the kernel offers Landlock (core/confinement.h), each tool runs
//   confined to writing beneath the places its job gave it: the folders and
//   files the program holds that its arguments and environment name by
//   their /proc path (its TMPDIR too), those a ToolDescriptors scope
//   gives, a private folder (root's or the starter's, mode 0700) that an argument names or
//   writes into, the places named here, and /dev/null. It gets each such path as /proc/self/fd/N of a descriptor it
//   inherits (a confined tool may not reach into the program's /proc
//   entry). Whatever link it follows, the kernel refuses a write anywhere
//   else. mount, umount and sudo run unconfined (the kernel forbids a
//   confined process to mount; sudo's set-user-ID start needs it), their
//   paths still checked. Without Landlock the log says so once and the
//   tools run as before.
// The state is the thread's own; scopes nest, an inner one adding places.
class RootJobTools {
 public:
  explicit RootJobTools(std::vector<std::string> places = {});
  ~RootJobTools();
  RootJobTools(const RootJobTools&) = delete;
  RootJobTools& operator=(const RootJobTools&) = delete;

 private:
  bool saved_active_;
  std::vector<std::string> saved_places_;
};

// Why a tool of a root job may not be handed path ("" when it may), with
// places the paths beneath which the job named (see RootJobTools). The
// folders on the way are read with lstat from "/": a folder that is not
// root's (or the program user's, or the person's who started the program:
// TrustedAsRoot, core/fs_identity.h), one that its group (other than root's) or
// others may write and that is not sticky, a sticky one whose next entry is
// missing or another account's, or a link of another account's, refuses it.
std::string ToolPathRefusal(const std::string& path, const std::vector<std::string>& places = {});

// The path an argument hands a tool: the argument when it starts with "/",
// the part after "=" or after a one-letter option when that starts with "/";
// "" when it hands none.
std::string PathInArgument(const std::string& arg);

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
