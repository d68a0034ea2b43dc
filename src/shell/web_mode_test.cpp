// Web mode, seen from outside: the probe program serves the test page and
// prints its address; a termination signal or a closing call ends Run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

class Probe {
 public:
  // Standard output is a pipe, or with `terminal` a pseudo-terminal as when
  // a person started it.
  explicit Probe(const std::string& logPath, const std::string& addressFile = "", bool terminal = false) {
    int fds[2];
    if (terminal) {
      fds[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fds[0] < 0 || grantpt(fds[0]) != 0 || unlockpt(fds[0]) != 0) return;
      fds[1] = open(ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fds[1] < 0) return;
    } else if (pipe(fds) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string program = HRM_WEB_PROBE;
    std::vector<char*> argv{program.data(), const_cast<char*>(logPath.c_str())};
    if (!addressFile.empty()) argv.push_back(const_cast<char*>(addressFile.c_str()));
    argv.push_back(nullptr);
    // A headless machine: the shell must choose web mode by itself.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("HRM_UI=")) {
        continue;
      }
      env.push_back(*e);
    }
    env.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }

  ~Probe() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool Started() const { return pid_ > 0; }

  // Reads standard output until it holds a whole line that starts with
  // `prefix`, and returns that line; empty when the output ended first.
  std::string ReadLineStartingWith(const std::string& prefix) {
    for (;;) {
      for (std::size_t pos = 0, nl; (nl = output_.find('\n', pos)) != std::string::npos;
           pos = nl + 1) {
        if (output_.compare(pos, prefix.size(), prefix) == 0) {
          // A terminal ends its lines with a carriage return too.
          std::string line = output_.substr(pos, nl - pos);
          if (line.ends_with('\r')) line.pop_back();
          return line;
        }
      }
      if (!readSome()) return "";
    }
  }

  void ReadToEnd() {
    while (readSome()) {
    }
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;

  // False at the end of the output (or after a minute without any).
  bool readSome() {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
};

std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class WebModeTest : public ::testing::TestWithParam<int> {};

TEST_P(WebModeTest, PrintsTheAddressOnceAndRunReturns) {
  char logPath[] = "/tmp/shell_web_log_XXXXXX";
  const int fd = mkstemp(logPath);
  ASSERT_GE(fd, 0);
  close(fd);
  Probe probe(logPath);
  ASSERT_TRUE(probe.Started());
  const std::string line = probe.ReadLineStartingWith("HRM page: ");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match,
                               std::regex(R"(HRM page: http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{64}))")))
      << line;
  const int port = std::stoi(match[1]);
  const std::string token = match[2];

  httplib::Client http("127.0.0.1", port);
  auto page = http.Get(("/?t=" + token).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Bridge test page"), std::string::npos);

  if (GetParam() == 0) {
    const std::string call = R"({"client": "t", "id": 1, "name": "Close", "args": []})";
    // The answer may be cut off by the shutdown the call starts; a refusal
    // is still a failure.
    auto closed = http.Post("/api/call", {{"Cookie", "hrm_token=" + token}}, call, "application/json");
    if (closed) {
      EXPECT_EQ(closed->status, 202);
    }
  } else {
    probe.Signal(GetParam());
  }
  probe.ReadToEnd();
  EXPECT_EQ(probe.Wait(), 0);
  EXPECT_EQ(Count(probe.Output(), "HRM page: "), 1u) << probe.Output();
  EXPECT_NE(probe.Output().find("run returned"), std::string::npos) << probe.Output();

  std::ifstream in(logPath);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  unlink(logPath);
  EXPECT_NE(log.find("start hook ran"), std::string::npos) << log;
  EXPECT_EQ(log.find("HRM page"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

// Under a service manager standard output goes to a journal that others may
// read: there the address comes without its token and names the file that
// holds it whole. A person at a terminal gets the whole address.
TEST(WebModeAddressTest, TheTokenIsPrintedOnlyToATerminal) {
  char folder[] = "/tmp/shell_web_address_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string logPath = std::string(folder) + "/log";
  const std::string addressFile = std::string(folder) + "/page-address";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    Probe probe(logPath, addressFile, terminal);
    ASSERT_TRUE(probe.Started());
    const std::string line = probe.ReadLineStartingWith("HRM page: ");
    std::ifstream in(addressFile);
    std::string address;
    std::getline(in, address);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(address, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=[0-9a-f]{64})")))
        << address;
    if (terminal) {
      EXPECT_EQ(line, "HRM page: " + address);
    } else {
      EXPECT_EQ(line, "HRM page: http://127.0.0.1:" + match[1].str() + "/ (the address with its token is in " +
                          addressFile + ")");
    }
    probe.Signal(SIGTERM);
    probe.ReadToEnd();
    EXPECT_EQ(probe.Wait(), 0);
  }
  std::filesystem::remove_all(folder);
}

// 0: the page calls an operation that closes the runtime.
INSTANTIATE_TEST_SUITE_P(Endings, WebModeTest, ::testing::Values(SIGTERM, SIGINT, 0),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM"
                                  : info.param == SIGINT ? "SIGINT"
                                                         : "CloseCall";
                         });

}  // namespace
