// ChildProcess: posix_spawn with redirected standard streams, polling waits.
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Starts a program with its standard streams tied to files in a temporary directory, then follows
// it by polling. All waiting goes through one method that calls waitpid and records the exit
// status once; signalling, output polling and the final wait build on that record. Once the child
// is reaped its pid is no longer used, since the system may give it to another process.
extern char** environ;

namespace testsupport {
namespace {

// Inherited variables named in opts.env are dropped first and those with a value are added back,
// so no name appears twice and an empty optional simply disappears.
std::vector<std::string> buildEnv(const RunOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (opts.env.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : opts.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

[[noreturn]] void fail(const char* what, int err) {
  std::fprintf(stderr, "child process: %s: %s\n", what, std::strerror(err));
  std::abort();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const RunOptions& opts) {
  const std::string in_path = dir_.File("stdin");
  WriteFile(in_path, opts.stdin_data);
  // The output files must exist before the spawn, because the child opens them without O_CREAT.
  WriteFile(dir_.File("stdout"), "");
  WriteFile(dir_.File("stderr"), "");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir_.File("stdout").c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, dir_.File("stderr").c_str(), O_WRONLY | O_TRUNC, 0);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());

  std::vector<std::string> argv_s;
  argv_s.push_back(path);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers refer into argv_s, so they are collected only after it is complete; growing it
  // later would move the strings.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn returns the error number itself, so rc is what gets reported, not errno.
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail(path.c_str(), rc);
}

ChildProcess::~ChildProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Blocks until the killed child is collected, so no zombie remains.
    reap(true);
  }
}

bool ChildProcess::reap(bool block) {
  if (exited_) return true;
  int status = 0;
  pid_t r;
  do {
    // With WNOHANG waitpid returns 0 while the child is alive, which leaves exited_ false.
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    status_ = status;
  }
  return exited_;
}

bool ChildProcess::Running() { return !reap(false); }

void ChildProcess::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

std::string ChildProcess::Stdout() const { return ReadFile(dir_.File("stdout")); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_.File("stderr")); }

bool ChildProcess::WaitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& ready,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the output is read: if the child has ended, the read that follows sees
    // everything it wrote.
    const bool ended = !Running();
    if (ready(Stdout(), Stderr())) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // Stores the status of the kill, so a timed-out result normally has term_signal 9 and
      // exit_code -1.
      reap(true);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) r.term_signal = WTERMSIG(status_);
  r.out = Stdout();
  r.err = Stderr();
  return r;
}

RunResult Run(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts,
              std::chrono::milliseconds timeout) {
  ChildProcess child(path, args, opts);
  return child.Wait(timeout);
}

}  // namespace testsupport
