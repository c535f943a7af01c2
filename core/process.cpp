#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace velno {

namespace {

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The thread's TMPDIR for the programs it starts (ToolTemporaryFolder).
thread_local std::string tool_temporary_folder;

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& given) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  std::vector<std::string> extra;
  if (!tool_temporary_folder.empty()) extra.push_back("TMPDIR=" + tool_temporary_folder);
  extra.insert(extra.end(), given.begin(), given.end());
  for (const std::string& set : extra) {
    std::string name = set.substr(0, set.find('='));
    bool replaced = false;
    for (std::string& have : env) {
      if (have.compare(0, name.size() + 1, name + "=") == 0) {
        have = set;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(set);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int read = -1, write = -1;
  void Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
};

}  // namespace

ToolTemporaryFolder::ToolTemporaryFolder(std::string path)
    : saved_(std::exchange(tool_temporary_folder, std::move(path))) {}

ToolTemporaryFolder::~ToolTemporaryFolder() { tool_temporary_folder = std::move(saved_); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      Kill();
      Wait();
    }
    CloseAll();
    pid_ = other.pid_;
    in_fd_ = other.in_fd_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    input_ = std::move(other.input_);
    input_pos_ = other.input_pos_;
    errors_ = std::move(other.errors_);
    reaped_ = other.reaped_;
    status_ = other.status_;
    signal_ = other.signal_;
    out_eof_ = other.out_eof_;
    other.pid_ = -1;
    other.in_fd_ = other.out_fd_ = other.err_fd_ = -1;
    other.reaped_ = true;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    Wait();
  }
  WipeString(input_);
  CloseAll();
}

void Process::CloseAll() {
  for (int* fd : {&in_fd_, &out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Process Process::Start(const std::string& program, const std::vector<std::string>& args,
                       const ProcessOptions& options) {
  // A child that leaves before reading its input must not kill us with SIGPIPE.
  static const bool sigpipe_ignored = [] { ::signal(SIGPIPE, SIG_IGN); return true; }();
  (void)sigpipe_ignored;
  Process p;
  Pipe in, out, err;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    ~Cleanup() { posix_spawn_file_actions_destroy(fa); }
  } cleanup{&fa};

  try {
    if (options.input) {
      in.Open();
      posix_spawn_file_actions_adddup2(&fa, in.read, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!options.out_file.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (options.out == Stream::Capture) {
      out.Open();
      posix_spawn_file_actions_adddup2(&fa, out.write, 1);
    } else if (options.out == Stream::Discard) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.err == Stream::ToStdout) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else if (options.err == Stream::Capture) {
      err.Open();
      posix_spawn_file_actions_adddup2(&fa, err.write, 2);
    } else if (options.err == Stream::Discard) {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // dup2 onto itself clears the descriptor's close-on-exec mark in the child alone.
    for (int fd : options.keep_fds)
      if (fd > 2) posix_spawn_file_actions_adddup2(&fa, fd, fd);
    if (!options.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workdir.c_str());
  } catch (...) {
    for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write})
      if (fd >= 0) ::close(fd);
    throw;
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<std::string> env_s = MergedEnvironment(options.env);
  std::vector<char*> envp = CStrings(env_s);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  for (int fd : {in.read, out.write, err.write})
    if (fd >= 0) ::close(fd);
  if (rc != 0) {
    for (int fd : {in.write, out.read, err.read})
      if (fd >= 0) ::close(fd);
    throw ProcessError("cannot start " + program + ": " + std::strerror(rc));
  }
  p.pid_ = pid;
  p.reaped_ = false;
  p.in_fd_ = in.write;
  p.out_fd_ = out.read;
  p.err_fd_ = err.read;
  p.out_eof_ = out.read < 0;
  if (options.input) {
    p.input_ = *options.input;
    ::fcntl(p.in_fd_, F_SETFL, O_NONBLOCK);
  }
  for (int fd : {p.in_fd_, p.out_fd_, p.err_fd_})
    if (fd >= 0) SetCloexec(fd);
  return p;
}

// Moves data between the child and us for up to timeout_ms: writes pending input,
// collects standard error, and appends at most one chunk of standard output to *out.
void Process::Pump(int timeout_ms, std::string* out) {
  if (in_fd_ >= 0 && input_pos_ >= input_.size()) {
    ::close(in_fd_);
    in_fd_ = -1;
    WipeString(input_);
  }
  pollfd fds[3];
  int n = 0;
  int in_i = -1, out_i = -1, err_i = -1;
  if (in_fd_ >= 0) { fds[n] = {in_fd_, POLLOUT, 0}; in_i = n++; }
  if (out_fd_ >= 0 && out) { fds[n] = {out_fd_, POLLIN, 0}; out_i = n++; }
  if (err_fd_ >= 0) { fds[n] = {err_fd_, POLLIN, 0}; err_i = n++; }
  if (n == 0) {
    if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
    return;
  }
  int r = ::poll(fds, n, timeout_ms);
  if (r <= 0) return;
  if (in_i >= 0 && fds[in_i].revents) {
    ssize_t w = ::write(in_fd_, input_.data() + input_pos_, input_.size() - input_pos_);
    if (w > 0) input_pos_ += static_cast<size_t>(w);
    if (w < 0 && errno != EAGAIN && errno != EINTR) input_pos_ = input_.size();  // child closed its input
  }
  char buf[kChunkSize];
  if (err_i >= 0 && fds[err_i].revents) {
    ssize_t got = ::read(err_fd_, buf, sizeof buf);
    if (got > 0) errors_.append(buf, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN)) { ::close(err_fd_); err_fd_ = -1; }
  }
  if (out_i >= 0 && fds[out_i].revents) {
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got > 0) out->append(buf, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN)) { ::close(out_fd_); out_fd_ = -1; out_eof_ = true; }
  }
}

std::optional<std::string> Process::ReadChunk(std::chrono::milliseconds wait) {
  std::string chunk;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (out_eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Pump(static_cast<int>(std::max<long long>(0, left.count())), &chunk);
    if (!chunk.empty()) return chunk;
    if (out_eof_) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::string();
  }
}

bool Process::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    else { status_ = -1; signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0; }
    return false;
  }
  return r == 0;
}

int Process::Wait() {
  // Drain the pipes so that a child writing much output does not block; stop
  // when they are closed, or when the child has ended and nothing more comes
  // (a grandchild may hold a pipe open).
  std::string sink;
  while (!out_eof_ || err_fd_ >= 0 || in_fd_ >= 0) {
    sink.clear();
    size_t before = errors_.size() + input_pos_;
    Pump(100, out_eof_ ? nullptr : &sink);
    bool progressed = !sink.empty() || errors_.size() + input_pos_ != before;
    if (!progressed && !Running()) break;
  }
  if (!reaped_ && pid_ > 0) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    else { status_ = -1; signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0; }
  }
  CloseAll();
  WipeString(input_);
  return status_;
}

void Process::Terminate() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

void Process::Kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

ProcessResult RunProcessChunks(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options,
                               const std::function<void(std::string_view)>& on_chunk) {
  Process p = Process::Start(program, args, options);
  ProcessResult result;
  for (;;) {
    std::optional<std::string> chunk = p.ReadChunk(std::chrono::milliseconds(100));
    if (!chunk) break;
    if (chunk->empty()) continue;
    result.output += *chunk;
    if (on_chunk) on_chunk(*chunk);
  }
  result.exit_code = p.Wait();
  result.signal = p.Signal();
  result.errors = p.Errors();
  return result;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  return RunProcessChunks(program, args, options, nullptr);
}

bool SudoAsksPassword() {
  try {
    ProcessOptions o;
    o.out = Stream::Discard;
    return RunProcess("sudo", {"-n", "-k", "true"}, o).exit_code != 0;
  } catch (const ProcessError&) {
    return true;
  }
}

std::vector<std::string> SudoArgs(const std::string& program, const std::vector<std::string>& args,
                                  bool with_password) {
  std::vector<std::string> a;
  if (with_password) a = {"-S", "-k", "-p", "", program};
  else a = {"-n", "-k", program};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

namespace {

// Prepares the sudo argument list and standard input of a root command.
std::vector<std::string> PrepareRoot(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& password, ProcessOptions& options) {
  if (options.input) throw std::invalid_argument("root commands: standard input carries the password");
  bool ask = SudoAsksPassword();
  if (ask) options.input = password + "\n";
  return SudoArgs(program, args, ask);
}

}  // namespace

ProcessResult RunAsRoot(const std::string& program, const std::vector<std::string>& args,
                        const std::string& password, ProcessOptions options) {
  std::vector<std::string> sudo_args = PrepareRoot(program, args, password, options);
  ProcessResult r = RunProcess("sudo", sudo_args, options);
  if (options.input) WipeString(*options.input);
  return r;
}

Process StartAsRoot(const std::string& program, const std::vector<std::string>& args,
                    const std::string& password, ProcessOptions options) {
  std::vector<std::string> sudo_args = PrepareRoot(program, args, password, options);
  Process p = Process::Start("sudo", sudo_args, options);
  if (options.input) WipeString(*options.input);
  return p;
}

void WipeString(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace velno
