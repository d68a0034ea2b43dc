// The settings accessors and the pool and setting operations of the page.

#include <chrono>
#include <random>

#include "backend/backend.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "pools/pool.h"
#include "util/util.h"

namespace backend {

bool Backend::GetTestnet() const { return settings_.Get(setting::kTestnet); }
bool Backend::GetDebugging() const { return settings_.Get(setting::kDebugging); }
bool Backend::GetEnableIntegrated() const { return settings_.Get(setting::kEnableIntegrated); }

std::string Backend::SetEnableIntegrated(bool value) { return WriteFailure(settings_.Set(setting::kEnableIntegrated, value)); }

std::string Backend::SetDebugging(bool value) {
  logging::Infof("Setting debugging to [%b]\n", value);
  return WriteFailure(settings_.Set(setting::kDebugging, value));
}

std::string Backend::SetClosedSource(bool value) {
  logging::Infof("Setting closed source to [%b]\n", value);
  return WriteFailure(settings_.Set(setting::kClosedSource, value));
}

std::string Backend::SetSkipTesshashExtendedVerify(bool value) {
  logging::Infof("Setting skip tesshash verify to [%b]\n", value);
  return WriteFailure(settings_.Set(setting::kSkipTesshashVerify, value));
}

std::string Backend::GetVersion() const { return util::kVersion; }

int Backend::GetPagePort() const { return static_cast<int>(settings_.Get(setting::kPagePort)); }

std::string Backend::SetPagePort(int port) {
  if (port < setting::kPagePort.lowest || port > setting::kPagePort.highest) {
    return "the page's port is a number from 1 to 65535, or 0 for any free port";
  }
  logging::Infof("Setting the page's port to [%d]\n", port);
  return WriteFailure(settings_.Set(setting::kPagePort, port));
}

std::string Backend::GetRigName() const {
  if (std::string stored = settings_.Get(setting::kRigName); !stored.empty()) return stored;
  std::string host = platform::HostName();
  return setting::IsRigName(host) ? host : "rig";
}

std::string Backend::SetRigName(const std::string& name) {
  if (!name.empty() && !setting::IsRigName(name)) return "a rig's name is up to 64 printable characters";
  logging::Infof("Setting the rig's name to %q\n", name);
  return WriteFailure(settings_.Set(setting::kRigName, name));
}

int Backend::GetPool() {
  const bool testnet = settings_.Get(setting::kTestnet);
  if (std::int64_t stored = settings_.Get(setting::kPool); stored != 0 || testnet) {
    // A pool of the other network (chosen before a switch), or none on the
    // test network, reads as the first of this network's list: the pool menu
    // always shows a choice, and no hash power goes to the wrong network.
    auto listed = pools::GetPools(Address(), testnet);
    for (const auto& pool : listed) {
      if (pool->GetID() == stored) return static_cast<int>(stored);
    }
    if (!listed.empty()) return listed.front()->GetID();
    return static_cast<int>(stored);
  }
  auto seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937_64 random(seed);
  auto candidates = pools::GetPools(Address(), false);
  std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
  int id = candidates[pick(random)]->GetID();
  (void)settings_.Set(setting::kPool, id);
  return id;
}

void Backend::ResetPool() {
  int id = GetPool();
  std::string address = Address();
  bool testnet = settings_.Get(setting::kTestnet);
  std::shared_ptr<pools::Pool> pool = pools::GetPool(id, address, testnet);
  std::lock_guard<std::mutex> lock(mu_);
  pool_ = std::move(pool);
}

std::string Backend::SetPool(int id) {
  // An id of the other network's list (a page that listed the pools before a
  // switch) would fall back to this network's first pool unasked.
  bool listed = false;
  for (const auto& pool : pools::GetPools(Address(), settings_.Get(setting::kTestnet))) listed = listed || pool->GetID() == id;
  if (!listed) {
    logging::Warnf("Refusing pool [%d]: it is not one of this network's pools\n", id);
    return logging::Format("pool %d is not one of this network's pools", std::vector<logging::Value>{id});
  }
  if (id == GetPool()) return "";
  if (auto stored = WriteFailure(settings_.Set(setting::kPool, id)); !stored.empty()) return stored;
  ResetPool();
  logging::Infof("Calling WalletInitialized\n");
  WalletInitialized();
  logging::Infof("Done!");
  return "";
}

std::vector<PoolChoice> Backend::GetPools() {
  std::vector<PoolChoice> out;
  for (const auto& pool : pools::GetPools(Address(), settings_.Get(setting::kTestnet))) {
    std::string name = pool->GetName();
    double fee = pool->GetFee();
    out.push_back(PoolChoice{pool->GetID(),
                             logging::Format("%s (%0.2f%% fee)", std::vector<logging::Value>{name, fee}), name, fee});
  }
  return out;
}

std::string Backend::GetPoolName() {
  auto pool = currentPool();
  return pool ? pool->GetName() : "";
}

// With no current pool the answer is "0.00%", whereas GetPoolName answers an empty text.
std::string Backend::GetPoolFee() {
  auto pool = currentPool();
  return logging::Format("%0.2f%%", std::vector<logging::Value>{pool ? pool->GetFee() : 0.0});
}

void Backend::PayoutInformation() {
  if (auto pool = currentPool()) pool->OpenBrowserPayoutInfo(Address());
}

std::string Backend::SetTestnet(bool value) {
  if (value == settings_.Get(setting::kTestnet)) return "";
  logging::Infof("Setting testnet to [%b]\n", value);
  // The network stays as it is when the choice cannot be kept.
  if (auto stored = WriteFailure(settings_.Set(setting::kTestnet, value)); !stored.empty()) return stored;
  logging::Infof("Setting network to testnet=%b\n", value);
  networks::SetNetwork(value);
  logging::Infof("Calling WalletInitialized\n");
  WalletInitialized();
  // The pool is made anew for the network now active, with its address.
  ResetPool();
  logging::Infof("Done!");
  return "";
}

}  // namespace backend
