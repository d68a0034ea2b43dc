#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform.h"

extern char** environ;

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's own name.
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return args;
}

std::string ProgramName(int argc, char** argv) { return argc > 0 && argv[0] != nullptr ? argv[0] : ""; }

// Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void AttachParentConsole() {}

bool WriteStandardStream(bool error, std::string_view text) {
  const int fd = error ? STDERR_FILENO : STDOUT_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* SystemName() { return "linux"; }
const char* ArchName() { return "amd64"; }

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Keeps an unset variable (nullopt) apart from one set to an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> UserDataRoot() {
  if (auto appdata = GetEnv("APPDATA")) return appdata;
  // The XDG base directories are absolute or not set: a relative value is
  // ignored, as the convention asks.
  if (auto xdg = GetEnv("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return xdg;
  if (auto home = GetEnv("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::nullopt;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // An empty first part must not add a slash, or the relative "b" would become "/b". Otherwise
  // "/a" and "/a/" both give "/a/b".
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Programs here take their arguments as bytes: every path reaches them whole.
std::string PathForProgram(const std::string& path, const std::string&) { return path; }

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

base::Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The grandchild is re-parented to init, so nobody has to reap it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail("exec: \"" + program + "\": " + std::strerror(rc));
  // Reap the direct child in the background so it does not linger as a zombie.
  int status = 0;
  std::thread([pid, status]() mutable { waitpid(pid, &status, 0); }).detach();
  return base::Ok();
}

base::Status OpenUrl(const std::string& url) { return StartDetached("xdg-open", {url}); }

base::Status OpenFolder(const std::string& path) {
  // Absolute, so that no folder name is ever read as an option of the opener.
  if (!path.starts_with('/')) return base::Fail("not an absolute folder: " + path);
  return StartDetached("xdg-open", {path});
}

}  // namespace platform
