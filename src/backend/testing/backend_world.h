#pragma once

// Test support: a Backend bound into a real bridge, as the window binds it,
// in front of the simulated world, with the page's side connected. The data
// folder, the adapter listing and the fake miners' controls belong to the
// test; the data file is a small one of the same algorithm, so a first start
// generates it in moments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "bitcoin/hash.h"
#include "keyfile/keyfile.h"
#include "logging/log.h"
#include "miners/miners.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/testing/page_client.h"
#include "tesshash/reference_labeller.h"
#include "tesshash/tesshash.h"
#include "tracking/matomo.h"
#include "util/endpoints.h"
#include "util/gpus.h"
#include "util/util.h"
#include "world.h"

namespace backend::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The world's address is the only proxy node; every echo answers at once.
class InstantPinger : public platform::Pinger {
 public:
  util::Result<platform::PingStats> Ping(const std::string&, const platform::PingOptions& options) override {
    return platform::PingStats{options.count, options.count, std::chrono::microseconds(50)};
  }
};

// Hands the backend's events to the bridge, as the window shell's runtime does.
class BridgeRuntime : public shell::Runtime {
 public:
  explicit BridgeRuntime(shell::Bridge& bridge) : bridge_(bridge) {}
  void Emit(const std::string& event, const nlohmann::json& payload) override { bridge_.Emit(event, payload); }
  void Close() override { closed = true; }
  std::atomic<bool> closed{false};

  // Desktop notifications, as (title, body), oldest first.
  void Notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mu_);
    notifications_.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> Notifications() {
    std::lock_guard<std::mutex> lock(mu_);
    return notifications_;
  }

 private:
  shell::Bridge& bridge_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> notifications_;  // guarded by mu_
};

// A temporary folder removed with the object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "hrm-backend") {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A data file of a small order with the digest the reference labeller's file
// has, reporting progress as often as it can.
inline std::shared_ptr<const tesshash::DatafileKind> SmallDatafile() {
  static const std::shared_ptr<const tesshash::DatafileKind> kind = [] {
    constexpr int kIndex = 8;
    auto reference = tesshash::testing::ReferenceDatafile(kIndex, tesshash::SeedKey());
    // Made as the production kind is, with another order and its digest.
    tesshash::DatafileKind small = tesshash::ProductionDatafile();
    small.index = kIndex;
    small.expectedDigest = tesshash::testing::Sha256Hex(reference);
    small.generate.threads = 2;
    small.generate.reportInterval = std::chrono::milliseconds(0);
    return std::make_shared<const tesshash::DatafileKind>(small);
  }();
  return kind;
}

// The built fake programs.
inline std::string FakeLspciDir() { return std::string(HRM_BINARY_DIR) + "/world/programs/fake-lspci"; }
inline std::string FakeNvidiaSmiDir() { return std::string(HRM_BINARY_DIR) + "/world/programs/fake-nvidia-smi"; }

// The world as the tests start it: a faucet for every new wallet, a payout
// waiting at every pool.
inline json DefaultSeed() {
  return json{{"wallet_backend", {{"faucet", {{"count", 2}, {"amount", 125000000}, {"maturing", 50000000}}}}},
              {"pools", {{"default_payout", 0.5}}}};
}

struct WorldSetup {
  std::string lspci = "gaming";
  // Set before anything starts, so the fake miners inherit them.
  std::map<std::string, std::string> env;
  json seed = DefaultSeed();
  // As the entry point does before the window runs.
  bool resetPool = true;
  // Changes to the tests' usual waits.
  std::function<void(Timing&)> timing;
  // In place of the display's idle time when set.
  Backend::IdleSource idleSource;
  // As in web mode, a headless rig's: given-up miners and failed checks are retried.
  bool healsItself = false;

  WorldSetup Lspci(std::string listing) const {
    WorldSetup s = *this;
    s.lspci = std::move(listing);
    return s;
  }
  WorldSetup Env(const std::string& key, const std::string& value) const {
    WorldSetup s = *this;
    s.env[key] = value;
    return s;
  }
  WorldSetup Faucet(int count, std::uint64_t amount, std::uint64_t maturing) const {
    WorldSetup s = *this;
    s.seed["wallet_backend"]["faucet"] = {{"count", count}, {"amount", amount}, {"maturing", maturing}};
    return s;
  }
  WorldSetup Waits(std::function<void(Timing&)> change) const {
    WorldSetup s = *this;
    s.timing = std::move(change);
    return s;
  }
  WorldSetup IdleFrom(Backend::IdleSource source) const {
    WorldSetup s = *this;
    s.idleSource = std::move(source);
    return s;
  }
  WorldSetup HealingItself() const {
    WorldSetup s = *this;
    s.healsItself = true;
    return s;
  }
  WorldSetup WithoutPool() const {
    WorldSetup s = *this;
    s.resetPool = false;
    return s;
  }
};

class BackendWorldTest : public ::testing::Test {
 public:
  void Begin(WorldSetup setup = {}) {
    setup_ = setup;
    root_ = std::make_unique<TempFolder>();
    // Nothing else runs yet, so changing the environment is safe.
    ::setenv("APPDATA", (root_->Path() / "appdata").c_str(), 1);
    ::setenv("HOME", (root_->Path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_->Path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_->Path() / "share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_->Path() / "run").c_str(), 1);
    static const std::string kPath = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (FakeLspciDir() + ":" + FakeNvidiaSmiDir() + ":" + kPath).c_str(), 1);
    ::setenv("HRM_FAKE_LSPCI", setup.lspci.c_str(), 1);
    // The sensors of the machine the tests run on stay out of them.
    ::setenv("HRM_SYSFS_ROOT", (root_->Path() / "sys").c_str(), 1);
    for (const auto& [key, value] : setup.env) ::setenv(key.c_str(), value.c_str(), 1);
    fs::create_directories(util::DataDirectory());
    fs::create_directories(root_->Path() / "run");

    logFd_ = ::open(util::DataPath("debug.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    logging::SetLogLevel(3);
    logging::SetLogFile(logFd_);

    world::Options options;
    options.seed = setup.seed;
    world_ = std::make_unique<world::World>(options);
    // The program keeps connections for reuse, so the world's stop waits for them
    // a moment; with no wait at all, a request that comes a little after its
    // connection is dropped unanswered.
    world_->Server().set_keep_alive_timeout(1);
    world_->Start();
    world_->WriteEndpointsFile(util::DataDirectory());
    util::ReloadEndpointsForTest();
    util::ResetGPUDetectionForTest();
    InstantPinger pinger;
    networks::SelectClosestNode(pinger);
    tracking::StartTracker();
    StartBackend();
  }

  // The backend, its bridge and the page, as at a start of the program.
  void StartBackend() {
    shell::BridgeLimits limits;
    limits.pingInterval = 100ms;
    auto bridge = shell::Bridge::Open(shell::PageFiles{{"index.html", "<!DOCTYPE html><title>HRM</title>"}}, limits);
    ASSERT_TRUE(bridge) << bridge.error().text;
    bridge_ = std::move(*bridge);
    bridge_->Start();
    runtime_ = std::make_unique<BridgeRuntime>(*bridge_);

    auto created = Backend::NewBackend(false);
    ASSERT_TRUE(created) << created.error().text;
    backend_ = std::move(*created);
    Timing timing;
    timing.monitorInterval = 20ms;
    timing.hashInterval = 20ms;
    timing.balanceInterval = 50ms;
    timing.runningBusyInterval = 20ms;
    timing.runningIdleInterval = 20ms;
    timing.rigInterval = 50ms;
    if (setup_.timing) setup_.timing(timing);
    backend_->SetTimingForTest(timing);
    if (setup_.idleSource) backend_->SetIdleSourceForTest(setup_.idleSource);
    backend_->SetDatafileForTest(SmallDatafile());
    backend_->SetRunnerHookForTest([](miners::BinaryRunner& runner) {
      miners::BinaryRunner::Timing t;
      t.unpackPause = 0ms;
      t.stopPoll = 10ms;
      runner.SetTimingForTest(t);
    });
    networks::SetNetwork(backend_->GetTestnet());
    if (setup_.resetPool) backend_->ResetPool();
    backend_->SetHealsItself(setup_.healsItself);
    backend_->Bind([this](const std::string& name, shell::Handler handler) { bridge_->Bind(name, std::move(handler)); });
    backend_->ShellInit(*runtime_);
    page_ = std::make_unique<shell::testing::PageClient>(bridge_->Port(), bridge_->Token());
    ASSERT_TRUE(page_->Connected());
  }

  // Ends the backend as the program's end does, keeping the data folder.
  void StopBackend() {
    page_.reset();
    if (backend_) backend_->StopBackgroundTasksForTest();
    backend_.reset();
    if (bridge_) bridge_->Stop();
    bridge_.reset();
    runtime_.reset();
  }

  void TearDown() override {
    StopBackend();
    tracking::StopTracker();
    if (world_) world_->Stop();
    world_.reset();
    logging::CloseLogFile();
    // The next test of this process starts from the usual fake miners.
    for (const auto& entry : setup_.env) ::unsetenv(entry.first.c_str());
    root_.reset();
  }

  // The world stops answering, as when the rig's network is down, and comes
  // back at the same address with the state it was seeded with.
  void WorldDown() { world_->Stop(); }
  void WorldUp() {
    world::Options options;
    options.seed = setup_.seed;
    options.port = world_->Port();
    world_.reset();
    world_ = std::make_unique<world::World>(options);
    world_->Server().set_keep_alive_timeout(1);
    world_->Start();
  }

  shell::testing::PageClient& Page() { return *page_; }
  Backend& TheBackend() { return *backend_; }
  world::World& World() { return *world_; }
  std::vector<std::pair<std::string, std::string>> Notifications() { return runtime_->Notifications(); }

  json Get(const std::string& path) {
    httplib::Client client(world_->Host(), world_->Port());
    auto res = client.Get(path);
    EXPECT_TRUE(res) << path;
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  json Post(const std::string& path, const json& body = json::object()) {
    httplib::Client client(world_->Host(), world_->Port());
    auto res = client.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << path << (res ? ": " + res->body : "");
    return res ? json::parse(res->body, nullptr, false) : json();
  }

  // The wallet's output script as the wallet backend indexes it.
  std::string Script() {
    auto script = keyfile::GetScript();
    EXPECT_TRUE(script);
    return script ? bitcoin::HexEncode(*script) : "";
  }
  json Balance() { return Get("/wallet/balance/" + Script()); }
  json Ledger() { return Get("/control/wallet_backend/ledger"); }

  // The payloads of "checkStatus" received so far.
  std::vector<std::string> CheckStatuses() {
    std::vector<std::string> out;
    for (const auto& p : page_->Payloads("checkStatus")) out.push_back(p.get<std::string>());
    return out;
  }

  // The usage events the world's collector received, as "category/action/name".
  std::vector<std::string> TrackedEvents() {
    std::vector<std::string> out;
    for (const auto& r : Get("/control/tracking/requests")) {
      auto query = r["query"].get<std::string>();
      auto param = [&](const std::string& key) {
        httplib::Params params;
        httplib::detail::parse_query_text(query, params);
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
      };
      out.push_back(param("e_c") + "/" + param("e_a") + "/" + param("e_n"));
    }
    return out;
  }

  std::string DebugLog() { return ReadFile(util::DataPath("debug.log")); }

  WorldSetup setup_;
  std::unique_ptr<TempFolder> root_;
  int logFd_ = -1;
  std::unique_ptr<world::World> world_;
  std::unique_ptr<shell::Bridge> bridge_;
  std::unique_ptr<BridgeRuntime> runtime_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<shell::testing::PageClient> page_;
};

}  // namespace backend::testing
