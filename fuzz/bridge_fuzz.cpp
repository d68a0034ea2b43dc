// Raw requests to the page bridge over a real connection, as any local
// program can send them. "@TOKEN@" and "@PORT@" in the input stand for the
// run's token and port, so that the seeds reach past the checks. A request
// that does not carry the token must never be answered with success.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "fuzz_support.h"
#include "shell/bridge.h"

namespace {

std::unique_ptr<shell::Bridge> bridge;

std::string substitute(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Sends the request and reads what comes back until the bridge closes, goes
// quiet or has streamed for a while (an event stream never ends by itself).
// A request without the end of its header, or that the bridge does not
// answer soon, is incomplete: the sending side is then ended, so that the
// bridge sees the end instead of waiting for the rest. The answer's first
// 64 KiB.
std::string exchange(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(bridge->Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fuzz::Fail("connect");
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the bridge may close early on a bad request
    sent += static_cast<std::size_t>(n);
  }
  bool ended = request.find("\r\n\r\n") == std::string::npos;
  if (ended) ::shutdown(fd, SHUT_WR);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> firstByte;
  char buffer[16384];
  std::string answer;
  for (;;) {
    if (firstByte && Clock::now() - *firstByte > std::chrono::milliseconds(100)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, firstByte ? 20 : ended ? 2000 : 200) <= 0) {
      if (firstByte || ended) break;
      ::shutdown(fd, SHUT_WR);
      ended = true;
      continue;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (!firstByte) firstByte = Clock::now();
    if (answer.size() < 65536) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Whether any status line of the answer (pipelined requests get several)
// reports success.
bool succeeded(const std::string& answer) {
  for (std::size_t at = answer.find("HTTP/1."); at != std::string::npos; at = answer.find("HTTP/1.", at + 1)) {
    if ((at == 0 || answer[at - 1] == '\n') && answer.compare(at + 8, 2, " 2") == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpProgram();
  shell::BridgeLimits limits;
  limits.pingInterval = std::chrono::milliseconds(10);
  limits.disconnectedGrace = std::chrono::milliseconds(100);
  auto opened = shell::Bridge::Open({{"index.html", "<!doctype html><title>fuzz</title>"},
                                     {"assets/app.js", "console.log(1)"}},
                                    limits);
  if (!opened) fuzz::Fail("cannot open the bridge");
  bridge = std::move(*opened);
  bridge->Bind("echo", [](const nlohmann::json& args) { return args; });
  bridge->Bind("fail", [](const nlohmann::json&) -> nlohmann::json { throw std::runtime_error("failed"); });
  bridge->Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string request(fuzz::Text(data, size));
  request = substitute(std::move(request), "@TOKEN@", bridge->Token());
  request = substitute(std::move(request), "@PORT@", std::to_string(bridge->Port()));
  const std::string answer = exchange(request);
  if (request.find(bridge->Token()) == std::string::npos && succeeded(answer)) {
    fuzz::Fail("answered a request without the token with success");
  }
  bridge->Emit("fuzz", {{"size", size}});
  return 0;
}
