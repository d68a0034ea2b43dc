#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform.h"

extern char** environ;

namespace platform {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// The executable a name stands for, looked up on PATH like a shell would.
// Done before fork because the child may only make async-signal-safe calls.
// The program's absolute path: the child changes into its working directory
// before it starts the program, where a relative path would name another file.
std::optional<std::string> resolveProgram(const std::string& program) {
  auto absolute = [](const std::string& path) {
    std::error_code ec;
    auto full = std::filesystem::absolute(path, ec);
    return ec ? path : full.string();
  };
  if (program.find('/') != std::string::npos) return absolute(program);
  auto path = GetEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return absolute(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The parent-death signal ends a child, but not what the child started: a
// miner's helpers would live on after a crash of this program and keep the
// adapter busy. So every child in a group of its own gets a watcher, a forked
// copy of this process that only waits on a pipe whose writing end this
// process alone holds. The end of the pipe without a word means this process
// is gone, for whatever reason, and the watcher ends the whole group; a byte
// means the child was already dealt with. Async-signal-safe calls only: the
// copy comes from a process with many threads.
struct GroupWatcher {
  pid_t pid = -1;
  int fd = -1;  // the writing end
};

GroupWatcher watchGroup(pid_t group) {
  int guard[2];
  if (::pipe2(guard, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);  // a Ctrl-C for the program is not its end
    ::prctl(PR_SET_NAME, "hrm-watcher");
    // Only its own reading end: the writing ends of other watchers' pipes
    // would keep those watchers waiting.
    if (::dup2(guard[0], 0) < 0) ::_exit(1);
    ::close_range(1, ~0U, 0);
    char word;
    ssize_t n;
    while ((n = ::read(0, &word, 1)) < 0 && errno == EINTR) {
    }
    if (n <= 0) ::kill(-group, SIGKILL);
    ::_exit(0);
  }
  ::close(guard[0]);
  if (pid < 0) {
    ::close(guard[1]);
    return {};
  }
  return {pid, guard[1]};
}

// Tells the watcher that its group is taken care of and reaps it.
void dismiss(GroupWatcher& watcher) {
  if (watcher.pid < 0) return;
  (void)!::write(watcher.fd, "x", 1);
  ::close(watcher.fd);
  while (::waitpid(watcher.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  watcher = {};
}

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, int readFd, bool ownGroup, GroupWatcher watcher)
      : pid_(pid),
        readFd_(readFd),
        endFd_(readFd >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
        ownGroup_(ownGroup),
        watcher_(watcher) {}

  ~PosixProcess() override {
    bool reaped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reaped = reaped_;
    }
    if (!reaped) {
      Kill();
      Wait();
    }
    if (readFd_ >= 0) ::close(readFd_);
    if (endFd_ >= 0) ::close(endFd_);
  }

  int Pid() const override { return pid_; }

  long ReadOutput(char* buffer, std::size_t size) override {
    if (readFd_ < 0) return -1;
    for (;;) {
      const bool ending = ended_.load();
      // Once the end is asked for, what is in the pipe is taken without
      // waiting, up to a bound: an escaped helper may keep writing.
      if (ending && drainedAfterEnd_ >= kDrainAfterEnd) return 0;
      pollfd fds[2] = {{readFd_, POLLIN, 0}, {endFd_, POLLIN, 0}};
      const int count = endFd_ >= 0 && !ending ? 2 : 1;
      int ready = ::poll(fds, static_cast<nfds_t>(count), ending ? 0 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[0].revents == 0) {
        if (ending) return 0;
        ended_.store(true);  // woken by EndOutput
        continue;
      }
      ssize_t n = ::read(readFd_, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (ending) drainedAfterEnd_ += static_cast<std::size_t>(n);
      return static_cast<long>(n);
    }
  }

  void EndOutput() override {
    ended_.store(true);
    if (endFd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(endFd_, &one, sizeof one);
    }
  }

  int Wait() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reaped_) return status_;
    }
    // Wait without reaping first: while the child is a zombie its pid and
    // process group cannot be reused, so Kill and the clean-up below never
    // hit a stranger.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return status_;
    // Helpers the program left behind in its group end with it.
    if (ownGroup_) {
      ::kill(-pid_, SIGKILL);
      // Before the reaping frees the group's number for reuse.
      UnregisterProcessGroup(pid_);
    }
    dismiss(watcher_);
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
      if (WIFEXITED(raw)) status_ = WEXITSTATUS(raw);
      else if (WIFSIGNALED(raw)) status_ = 128 + WTERMSIG(raw);
    }
    reaped_ = true;
    return status_;
  }

  void Kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return;
    if (ownGroup_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

 private:
  static constexpr std::size_t kDrainAfterEnd = 1 << 20;

  const pid_t pid_;
  const int readFd_;
  const int endFd_;  // readable once EndOutput was called; -1 without a pipe
  const bool ownGroup_;
  std::atomic<bool> ended_{false};
  std::size_t drainedAfterEnd_ = 0;  // only the reading thread touches it
  std::mutex mu_;
  GroupWatcher watcher_;  // guarded by mu_
  bool reaped_ = false;  // guarded by mu_
  int status_ = -1;      // guarded by mu_
};

struct SpawnRequest {
  const ProcessOptions* options;
  std::string path;
  base::Result<std::unique_ptr<Process>> result = base::Fail("not started");
  bool done = false;
};

base::Result<std::unique_ptr<Process>> spawn(const ProcessOptions& options, const std::string& path) {
  std::vector<std::string> argStore;
  argStore.push_back(options.program);
  for (const auto& a : options.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return base::Fail(errnoText(errno));
  int outPipe[2] = {-1, -1};
  if (options.captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return base::Fail(errnoText(err));
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const char* dir = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  const pid_t parent = ::getpid();
  const bool ownGroup = options.dieWithParent;

  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only until exec.
    auto fail = [&](int err) {
      (void)!::write(errPipe[1], &err, sizeof err);
      ::_exit(127);
    };
    if (options.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (ownGroup) ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (devNull >= 0) ::dup2(devNull, 0);
    if (options.captureOutput) {
      if (::dup2(outPipe[1], 1) < 0 || ::dup2(outPipe[1], 2) < 0) fail(errno);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    // Descriptors other modules opened without close-on-exec (the instance
    // lock among them) must not live on in the child.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), argv.data(), environ);
    fail(errno);
  }
  int forkErr = errno;
  if (devNull >= 0) ::close(devNull);
  ::close(errPipe[1]);
  if (options.captureOutput) ::close(outPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    if (options.captureOutput) ::close(outPipe[0]);
    return base::Fail(errnoText(forkErr));
  }
  if (ownGroup) ::setpgid(pid, pid);  // also here, so Kill works before the child got that far

  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n > 0) {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (options.captureOutput) ::close(outPipe[0]);
    return base::Fail("fork/exec " + path + ": " + errnoText(childErr));
  }
  GroupWatcher watcher = ownGroup ? watchGroup(pid) : GroupWatcher{};
  if (ownGroup) RegisterProcessGroup(pid);
  return std::unique_ptr<Process>(
      std::make_unique<PosixProcess>(pid, options.captureOutput ? outPipe[0] : -1, ownGroup, watcher));
}

// A child asked to die with its parent gets its signal when the *thread* that
// forked it ends, not the process. Callers are often short-lived threads, so
// every fork happens on this one thread that lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    // Never destroyed: its thread serves until the process ends. A forked
    // copy of this process has no such thread and makes its own.
    static std::mutex mu;
    static Spawner* spawner = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (spawner == nullptr || owner != ::getpid()) {
      spawner = new Spawner;
      owner = ::getpid();
    }
    return *spawner;
  }

  base::Result<std::unique_ptr<Process>> Run(const ProcessOptions& options, const std::string& path) {
    auto request = std::make_shared<SpawnRequest>();
    request->options = &options;
    request->path = path;
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request->done; });
    return std::move(request->result);
  }

 private:
  Spawner() : thread_([this] { loop(); }) { thread_.detach(); }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      auto request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = spawn(*request->options, request->path);
      lock.lock();
      request->result = std::move(result);
      request->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<SpawnRequest>> queue_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options) {
  auto path = resolveProgram(options.program);
  if (!path) return base::Fail("exec: \"" + options.program + "\": executable file not found in $PATH");
  if (!options.dieWithParent) return spawn(options, *path);
  return Spawner::Get().Run(options, *path);
}

}  // namespace platform
