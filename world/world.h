#pragma once

// The simulated outside world: one HTTP server on loopback that plays every
// outside service the program talks to (wallet backend, pools, catalogue,
// release feed, tracking collector, runtime installer). Each service lives in
// services/ and registers itself with WORLD_SERVICE. Tests may run a World
// in-process; people run the hrm-world program.

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace world {

class World;

// A service adds its routes (under its own path prefix) and its rows of the
// program's endpoint table. Control routes for tests live under
// "/control/<service>/".
struct Service {
  std::string name;
  std::function<void(World&)> install;
};

// Registers a service at static-initialisation time.
struct ServiceRegistrar {
  explicit ServiceRegistrar(Service service);
};
#define WORLD_CONCAT_INNER(a, b) a##b
#define WORLD_CONCAT(a, b) WORLD_CONCAT_INNER(a, b)
#define WORLD_SERVICE(name, fn) \
  static ::world::ServiceRegistrar WORLD_CONCAT(worldServiceRegistrar_, __LINE__)(::world::Service{name, fn})

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;            // 0: any free port
  std::string dataDir;     // where files the world makes (archives) are kept; empty: a temporary folder
  nlohmann::json seed;     // per-service start-up settings, keyed by service name
};

class World {
 public:
  explicit World(Options options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Installs every registered service and starts serving on a thread.
  void Start();
  void Stop();

  int Port() const { return port_; }
  const std::string& Host() const { return options_.host; }
  // "http://127.0.0.1:PORT"
  std::string BaseUrl() const;
  httplib::Server& Server() { return server_; }
  const Options& GetOptions() const { return options_; }
  const std::string& DataDir() const { return dataDir_; }
  // The start-up settings given for one service (null when none).
  const nlohmann::json& Seed(const std::string& service) const;

  // The program's endpoint table pointed at this world; services fill it.
  nlohmann::json& Endpoints() { return endpoints_; }
  // Writes Endpoints() as "endpoints.json" into the given data directory.
  void WriteEndpointsFile(const std::string& programDataDir) const;

  // Per-service state shared between its routes and its control routes.
  template <typename T>
  T& State(const std::string& service) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = states_[service];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

 private:
  Options options_;
  std::string dataDir_;
  bool ownsDataDir_ = false;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  nlohmann::json endpoints_ = nlohmann::json::object();
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<void>> states_;  // guarded by mu_
};

}  // namespace world
