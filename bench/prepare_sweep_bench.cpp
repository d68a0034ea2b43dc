// PrepareSweep end to end, as the Send screen asks for it: the program
// itself (tessle-hrm in web mode, its own logging as it always runs) called
// through its page bridge, against the simulated wallet backend holding the
// wallet's unspent outputs. Prints, for each number of outputs, the time of a
// preparation through the bridge, how much debug.log grew per preparation,
// what the world's reply of the unspent outputs costs by itself (plain
// and as the program's HTTP client asks for it, compressed), and the
// program's memory per output: its peak resident size after the
// preparations less its resident size before the first, over the number of
// outputs (the sizes go up, so each peak is that size's own).
//
// Usage: prepare_sweep_bench [outputs...]   (default 1000 10000 50000 200000)

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/testing/program.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A figure of /proc/PID/status in kilobytes ("VmRSS", "VmHWM"), 0 when absent.
std::uint64_t statusKb(pid_t pid, const std::string& name) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  std::uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string(line).starts_with(name + ":")) kb = std::strtoull(line + name.size() + 1, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// The page's side of the bridge: calls by POST, results and events on the
// event stream.
class Page {
 public:
  Page(int port, std::string token) : port_(port), token_(std::move(token)) {
    thread_ = std::thread([this] {
      httplib::Client http("127.0.0.1", port_);
      http.set_read_timeout(std::chrono::minutes(30));
      http.Get("/api/events?client=bench", {{"Cookie", "hrm_token=" + token_}},
               [this](const char* data, std::size_t size) {
                 std::lock_guard lock(mu_);
                 buffer_.append(data, size);
                 for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
                   const std::string block = buffer_.substr(0, end);
                   buffer_.erase(0, end + 2);
                   if (block.find("event: ready") != std::string::npos) ready_ = true;
                   if (auto at = block.find("event: result\ndata: "); at != std::string::npos) {
                     json message = json::parse(block.substr(at + 20), nullptr, false);
                     if (message.is_object()) results_[message.value("id", 0)] = message;
                   }
                 }
                 changed_.notify_all();
                 return !stop_;
               });
    });
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::minutes(1), [this] { return ready_; });
  }
  ~Page() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.detach();  // the stream ends with the program
  }
  bool Ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }

  json Call(const std::string& name, json args = json::array()) {
    int id = ++lastId_;
    httplib::Client http("127.0.0.1", port_);
    json body = {{"client", "bench"}, {"id", id}, {"name", name}, {"args", std::move(args)}};
    http.Post("/api/call", {{"Cookie", "hrm_token=" + token_}}, body.dump(), "application/json");
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::minutes(30), [&] { return results_.contains(id); });
    auto it = results_.find(id);
    return it == results_.end() ? json() : it->second.value("result", json());
  }

 private:
  int port_;
  std::string token_;
  int lastId_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string buffer_;               // guarded by mu_
  bool ready_ = false;               // guarded by mu_
  bool stop_ = false;                // guarded by mu_
  std::map<int, json> results_;      // guarded by mu_
};

std::uintmax_t sizeOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The world's reply of the unspent outputs by itself.
double replySeconds(world::World& w, const std::string& script, const char* acceptEncoding) {
  httplib::Client http(w.Host(), w.Port());
  http.set_read_timeout(std::chrono::minutes(10));
  httplib::Headers headers;
  if (acceptEncoding) headers.emplace("Accept-Encoding", acceptEncoding);
  auto start = Clock::now();
  auto res = http.Get(("/wallet/utxos/" + script).c_str(), headers);
  return res ? seconds(Clock::now() - start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {1000, 10000, 50000, 200000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  char pattern[] = "/tmp/hrm-prepare-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path dataDir = root / "appdata" / "tessle-hrm";
  fs::create_directories(dataDir);

  world::Options options;
  world::World w(options);
  w.Server().set_keep_alive_timeout(1);
  w.Start();
  w.WriteEndpointsFile(dataDir.string());

  int status = 0;
  {
    backend::testing::Program program(root, {});
    auto url = program.PageUrl();
    auto at = url.find("127.0.0.1:");
    auto t = url.find("?t=");
    if (at == std::string::npos || t == std::string::npos) {
      std::fprintf(stderr, "the program printed no page address\n%s", program.Stderr().c_str());
      return 1;
    }
    Page page(std::stoi(url.substr(at + 10)), url.substr(t + 3));
    if (!page.Ready() || page.Call("InitWallet", {"bench password"}) != true) {
      std::fprintf(stderr, "no wallet\n");
      return 1;
    }
    page.Call("WalletInitialized");
    // The wallet's script, as the backend indexes it, from the address's hash.
    httplib::Client control(w.Host(), w.Port());
    const std::string address = page.Call("Address");
    // The program asks the backend with its script; the first request tells it.
    page.Call("PrepareSweep", {address});
    std::string script;
    if (auto res = control.Get("/control/wallet_backend/requests")) {
      for (const auto& r : json::parse(res->body)) {
        const std::string path = r["path"];
        if (path.starts_with("/wallet/utxos/")) script = path.substr(14);
      }
    }
    if (script.empty()) {
      std::fprintf(stderr, "the program asked for no unspent outputs\n");
      return 1;
    }
    const std::string destination = "VhZQQKKuZiUubne2R2hyqLYy9XrpjsrCzR";
    const fs::path log = dataDir / "debug.log";

    const std::uint64_t baseKb = statusKb(program.Pid(), "VmRSS");
    std::printf("%9s %13s %13s %15s %12s %15s %14s %12s\n", "outputs", "prepare s", "(best of 3)", "log bytes/prep",
                "reply s", "reply gz/br s", "bytes/output", "peak MB");
    for (std::size_t n : sizes) {
      control.Post("/control/wallet_backend/reset", "{}", "application/json");
      json seed = {{"script", script}, {"count", n}, {"amount", 1000000}};
      control.set_read_timeout(std::chrono::minutes(5));
      control.Post("/control/wallet_backend/seed", seed.dump(), "application/json");
      std::vector<double> times;
      std::uintmax_t grown = 0;
      json result;
      for (int run = 0; run < 3; ++run) {
        const auto before = sizeOf(log);
        const auto start = Clock::now();
        result = page.Call("PrepareSweep", {destination});
        times.push_back(seconds(Clock::now() - start));
        grown = std::max(grown, sizeOf(log) - before);
        if (std::getenv("HRM_BENCH_EACH")) std::fprintf(stderr, "run %d: peak %llu kB\n", run, (unsigned long long)statusKb(program.Pid(), "VmHWM"));
      }
      if (result != "") {
        std::fprintf(stderr, "PrepareSweep of %zu outputs answered %s\n", n, result.dump().c_str());
        status = 1;
        break;
      }
      std::sort(times.begin(), times.end());
      const double plain = replySeconds(w, script, nullptr);
      const double compressed = replySeconds(w, script, "deflate, gzip, br, zstd");
      const std::uint64_t peakKb = statusKb(program.Pid(), "VmHWM");
      const double perOutput = peakKb > baseKb ? (peakKb - baseKb) * 1024.0 / static_cast<double>(n) : 0;
      std::printf("%9zu %13.3f %13.3f %15ju %12.3f %15.3f %14.0f %12.1f\n", n, times[1], times[0], grown, plain,
                  compressed, perOutput, peakKb / 1024.0);
      std::fflush(stdout);
    }
    program.Signal(SIGTERM);
    program.Wait();
  }
  w.Stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
