// The settings accessors and the pool and setting operations of the page.

#include <charconv>
#include <chrono>
#include <random>

#include "backend/backend.h"
#include "kvstore/store.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "pools/pool.h"
#include "util/util.h"

namespace backend {

// Only the exact text "1" is true. A missing key, "0", "true" and a null settings_ all read as
// false, so a caller cannot tell an unset switch from one turned off.
bool Backend::getSetting(const std::string& key) const {
  if (!settings_) return false;
  auto value = settings_->Get(key);
  return value && *value == "1";
}

namespace {

// Turns the outcome of a write into the page's answer: "" on success, else the error text, which
// is logged here too. SetPool and SetTestnet go on only when the answer is empty.
std::string failure(const util::Status& written) {
  if (written) return "";
  logging::Errorf("Error saving a setting: %s", written.error().text);
  return written.error().text;
}

}  // namespace

// Without a store this reports success although nothing is kept, and the next getSetting still
// gives false.
util::Status Backend::setSetting(const std::string& key, bool value) {
  if (!settings_) return util::Ok();
  return settings_->Update([&](kvstore::Tx& tx) { tx.Set(key, value ? "1" : "0"); });
}

// A missing, empty, malformed or out-of-range text gives 0, the same as a stored 0. GetPool relies
// on this and takes 0 to mean that no pool was chosen.
std::int64_t Backend::getIntSetting(const std::string& key) const {
  if (!settings_) return 0;
  auto value = settings_->Get(key);
  if (!value || value->empty()) return 0;
  // A signed decimal integer and nothing else: " 2" and "2x" read as 0.
  const char* begin = value->data();
  const char* end = begin + value->size();
  // One sign at most: "+5" reads as 5, "+-5" as 0.
  if (*begin == '+' && end - begin > 1 && begin[1] != '-') begin++;
  std::int64_t out = 0;
  // from_chars accepts a leading minus but no plus and no blanks, which is why a plus is stepped
  // over above.
  auto [ptr, ec] = std::from_chars(begin, end, out);
  // Both checks count: "2x" parses as 2 without an error but stops at the x, while a number too
  // large for 64 bits sets only ec.
  if (ec != std::errc() || ptr != end) return 0;
  return out;
}

util::Status Backend::setIntSetting(const std::string& key, std::int64_t value) {
  if (!settings_) return util::Ok();
  return settings_->Update([&](kvstore::Tx& tx) { tx.Set(key, std::to_string(value)); });
}

bool Backend::GetTestnet() const { return getSetting("testnet"); }
bool Backend::GetDebugging() const { return getSetting("debugging"); }
bool Backend::GetEnableIntegrated() const { return getSetting("enableIntegrated"); }

std::string Backend::SetEnableIntegrated(bool value) { return failure(setSetting("enableIntegrated", value)); }

std::string Backend::SetDebugging(bool value) {
  logging::Infof("Setting debugging to [%b]\n", value);
  return failure(setSetting("debugging", value));
}

std::string Backend::SetClosedSource(bool value) {
  logging::Infof("Setting closed source to [%b]\n", value);
  return failure(setSetting("closedsource", value));
}

std::string Backend::SetSkipTesshashExtendedVerify(bool value) {
  logging::Infof("Setting skip tesshash verify to [%b]\n", value);
  return failure(setSetting("skiptesshashverify", value));
}

std::string Backend::GetVersion() const { return util::kVersion; }

// The range is checked before the value is narrowed to int; a stored 70000 reads as 0, any free
// port.
int Backend::GetPagePort() const {
  std::int64_t port = getIntSetting("pagePort");
  return port >= 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

std::string Backend::SetPagePort(int port) {
  if (port < 0 || port > 65535) return "the page's port is a number from 1 to 65535, or 0 for any free port";
  logging::Infof("Setting the page's port to [%d]\n", port);
  return failure(setIntSetting("pagePort", port));
}

// On the main network with nothing stored, a pool is drawn at random and its id is saved, so this
// getter can write to the store. Otherwise the stored id is returned if the active network lists
// it.
int Backend::GetPool() {
  const bool testnet = getSetting("testnet");
  if (std::int64_t stored = getIntSetting("pool"); stored != 0 || testnet) {
    // A pool of the other network (chosen before a switch), or none on the
    // test network, reads as the first of this network's list: the pool menu
    // always shows a choice, and no hash power goes to the wrong network.
    auto listed = pools::GetPools(Address(), testnet);
    for (const auto& pool : listed) {
      if (pool->GetID() == stored) return static_cast<int>(stored);
    }
    if (!listed.empty()) return listed.front()->GetID();
    // Reached only when the network lists no pools at all; the id goes back unchecked.
    return static_cast<int>(stored);
  }
  auto seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937_64 random(seed);
  auto candidates = pools::GetPools(Address(), false);
  // Both bounds are inclusive, hence the minus one: four candidates give an index from 0 to 3.
  std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
  int id = candidates[pick(random)]->GetID();
  setIntSetting("pool", id);
  return id;
}

// The id, address and network are gathered and the pool is built before mu_ is taken, so the lock
// spans only the assignment.
void Backend::ResetPool() {
  int id = GetPool();
  std::string address = Address();
  bool testnet = getSetting("testnet");
  std::shared_ptr<pools::Pool> pool = pools::GetPool(id, address, testnet);
  std::lock_guard<std::mutex> lock(mu_);
  pool_ = std::move(pool);
}

// The id must be stored before ResetPool, which reads it back through GetPool. A failed write
// returns early and leaves the current pool in place.
std::string Backend::SetPool(int id) {
  if (id == GetPool()) return "";
  if (auto stored = failure(setIntSetting("pool", id)); !stored.empty()) return stored;
  ResetPool();
  logging::Infof("Calling WalletInitialized\n");
  WalletInitialized();
  logging::Infof("Done!");
  return "";
}

std::vector<PoolChoice> Backend::GetPools() {
  std::vector<PoolChoice> out;
  for (const auto& pool : pools::GetPools(Address(), getSetting("testnet"))) {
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
  if (value == getSetting("testnet")) return "";
  logging::Infof("Setting testnet to [%b]\n", value);
  // The network stays as it is when the choice cannot be kept.
  if (auto stored = failure(setSetting("testnet", value)); !stored.empty()) return stored;
  logging::Infof("Setting network to testnet=%b\n", value);
  // The stored flag selects the pool list and this call switches the active network, so the two
  // must change together.
  networks::SetNetwork(value);
  logging::Infof("Calling WalletInitialized\n");
  WalletInitialized();
  // The pool is made anew for the network now active, with its address.
  ResetPool();
  logging::Infof("Done!");
  return "";
}

}  // namespace backend
