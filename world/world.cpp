/*
 * Runs one HTTP server for a list of services that fills up before any world exists. Start binds a
 * port, lets each listed service add routes and endpoint rows, then serves on a thread until Stop
 * joins it. WriteEndpointsFile is of use only after Start, since services fill the table there.
 */
#include "world.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace world {
namespace {

std::vector<Service>& registry() {
  // Built on first use, so registrars in other source files can run in any static-initialisation
  // order.
  static std::vector<Service> services;
  return services;
}

// A new folder of its own below the system's temporary folder; empty when
// none can be made.
std::string makeTemporaryFolder() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = std::filesystem::temp_directory_path() / ("hrm-world-" + std::to_string(random()));
    std::error_code ec;
    // False with no error means the name is already taken, so another number is tried; a real
    // error ends the loop.
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
    if (ec) break;
  }
  return {};
}

}  // namespace

ServiceRegistrar::ServiceRegistrar(Service service) { registry().push_back(std::move(service)); }

World::World(Options options) : options_(std::move(options)) {
  if (options_.dataDir.empty()) {
    dataDir_ = makeTemporaryFolder();
    ownsDataDir_ = true;
  } else {
    dataDir_ = options_.dataDir;
    std::filesystem::create_directories(dataDir_);
  }
}

World::~World() {
  Stop();
  // A folder named in the options belongs to the caller and is left in place.
  if (ownsDataDir_ && !dataDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
  }
}

void World::Start() {
  // The world answers on loopback only.
  port_ = options_.port == 0 ? server_.bind_to_any_port(options_.host)
                             : (server_.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    std::fprintf(stderr, "world: cannot listen on %s:%d\n", options_.host.c_str(), options_.port);
    std::exit(1);
  }
  // Runs after binding because services build addresses from BaseUrl(), which needs the final
  // port.
  for (const auto& service : registry()) service.install(*this);
  server_.Get("/control/services", [](const httplib::Request&, httplib::Response& res) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& s : registry()) names.push_back(s.name);
    res.set_content(names.dump(), "application/json");
  });
  // Start returns only once the server runs, because httplib's stop() does nothing before that and
  // Stop() would then wait forever in join.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void World::Stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string World::BaseUrl() const { return "http://" + options_.host + ":" + std::to_string(port_); }

const nlohmann::json& World::Seed(const std::string& service) const {
  // Static, so the returned reference stays valid.
  static const nlohmann::json none;
  auto it = options_.seed.find(service);
  return it == options_.seed.end() ? none : *it;
}

void World::WriteEndpointsFile(const std::string& programDataDir) const {
  std::filesystem::create_directories(programDataDir);
  std::ofstream out(std::filesystem::path(programDataDir) / "endpoints.json");
  out << endpoints_.dump(2) << "\n";
}

}  // namespace world
