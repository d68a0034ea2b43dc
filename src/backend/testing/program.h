#pragma once

// Test support: the real program, tessle-hrm, run in web mode with its own
// data folder, instance-lock folder and adapter listing, as a user on a
// headless machine would run it. The test reads the page address it prints,
// talks to it through the bridge, and ends it with a signal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace backend::testing {

class Program {
 public:
  // `root` holds the program's home, its APPDATA and its runtime folder.
  // `args` follow the program's name on its command line.
  Program(const std::filesystem::path& root, const std::map<std::string, std::string>& extraEnv,
          std::vector<std::string> args = {}) {
    namespace fs = std::filesystem;
    for (const char* dir : {"appdata/tessle-hrm", "home", "config", "share", "run"}) {
      fs::create_directories(root / dir);
    }
    std::map<std::string, std::string> env = {
        {"APPDATA", (root / "appdata").string()},
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "share").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"PATH", std::string(HRM_BINARY_DIR) + "/world/programs/fake-lspci:" + HRM_BINARY_DIR +
                     "/world/programs/fake-nvidia-smi:/usr/local/bin:/usr/bin:/bin"},
        {"HRM_SYSFS_ROOT", (root / "sys").string()},
        {"HRM_UI", "web"},
        {"HRM_FAKE_LSPCI", "gaming"},
    };
    // The sanitizer build's settings travel on.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    stderrPath_ = (root / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::string program = std::string(HRM_BINARY_DIR) + "/tessle-hrm";
    std::vector<char*> argv = {program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return pid_; }

  // The address the program printed for the page; empty when it ended first.
  std::string PageUrl(std::chrono::seconds patience = std::chrono::seconds(120)) {
    const std::string prefix = "HRM page: ";
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (auto at = output_.find(prefix); at != std::string::npos) {
        if (auto nl = output_.find('\n', at); nl != std::string::npos) {
          return AddressFromLine(output_.substr(at + prefix.size(), nl - at - prefix.size()));
        }
      }
      if (!readSome(std::chrono::milliseconds(200)) && ended_) return "";
    }
    return "";
  }

  // The address in what follows "HRM page: ". Standard output here is a
  // pipe, so the program names the file that holds the address with its
  // token instead of printing the token.
  static std::string AddressFromLine(const std::string& rest) {
    const std::string marker = " (the address with its token is in ";
    const auto at = rest.find(marker);
    if (at == std::string::npos || rest.back() != ')') return rest;
    std::ifstream in(rest.substr(at + marker.size(), rest.size() - 1 - at - marker.size()));
    std::string address;
    std::getline(in, address);
    return address;
  }

  // Everything the program wrote on standard output until it ended.
  const std::string& Output() {
    while (!ended_) readSome(std::chrono::milliseconds(200));
    return output_;
  }
  std::string Stderr() const {
    std::ifstream in(stderrPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The raw wait status once the program has ended; nullopt when it still
  // runs after `patience`.
  std::optional<int> Wait(std::chrono::seconds patience = std::chrono::seconds(120)) {
    if (status_) return status_;
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (true) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= giveUp) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  bool readSome(std::chrono::milliseconds patience) {
    if (ended_) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string output_;
  std::string stderrPath_;
  std::optional<int> status_;
};

// One process as /proc shows it.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  char state = '?';
};

inline std::optional<ProcessInfo> ReadProcess(pid_t pid) {
  // A process that ends while its file is read fails the read (ESRCH), which
  // a stream would throw.
  const std::string stat = platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = stat.substr(open + 1, close - open - 1);
  info.state = stat[close + 2];
  info.parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  return info;
}

// Every living process descending from `ancestor`, zombies excluded.
inline std::vector<ProcessInfo> Descendants(pid_t ancestor) {
  std::vector<ProcessInfo> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = ReadProcess(std::atoi(name.c_str()))) all.push_back(*info);
  }
  std::set<pid_t> family = {ancestor};
  std::vector<ProcessInfo> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (family.contains(p.parent) && !family.contains(p.pid)) {
        family.insert(p.pid);
        if (p.state != 'Z') out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

}  // namespace backend::testing
