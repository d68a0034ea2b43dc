/*
 * Holds the process-wide network set and the closest proxy node. SelectClosestNode stores the node
 * and SetNetwork builds the mainnet set from it, so they are called in that order: a node chosen
 * later reaches the active set only at the next SetNetwork.
 */
#include "networks/networks.h"

#include <atomic>
#include <mutex>

#include "util/endpoints.h"

namespace networks {
namespace {

// Starts with a default record, so Active has something to return before the first SetNetwork and
// never gives null.
std::atomic<std::shared_ptr<const Network>> gActive{std::make_shared<const Network>()};

std::mutex gNodeMutex;
std::string gClosestNode;  // guarded by gNodeMutex

std::shared_ptr<const Network> mainnet() {
  auto n = std::make_shared<Network>();
  n->Base58P2PKHVersion = 71;
  n->Base58P2SHVersion = 5;
  n->InsightURL = util::Endpoint(util::endpoint::kExplorerMainnet);
  n->Bech32Prefix = "tsl";
  n->RelaypoolStratum = getClosestNodeStratum();
  n->RelaypoolURL = getClosestNodeURL();
  n->WalletDB = "wallet-testnet.db";
  n->HRMBackend = util::Endpoint(util::endpoint::kWalletBackend);
  return n;
}

std::shared_ptr<const Network> testnet() {
  auto n = std::make_shared<Network>();
  n->Base58P2PKHVersion = 74;
  n->Base58P2SHVersion = 196;
  n->InsightURL = util::Endpoint(util::endpoint::kExplorerTestnet);
  n->Bech32Prefix = "ttsl";
  n->RelaypoolStratum = util::Endpoint(util::endpoint::kTestnetStratum);
  n->RelaypoolURL = util::Endpoint(util::endpoint::kTestnetRelaypoolUrl);
  // Both networks share one store file name.
  n->WalletDB = "wallet-testnet.db";
  // Testnet has no wallet backend: its requests fail as unreachable.
  n->HRMBackend = "";
  return n;
}

}  // namespace

std::shared_ptr<const Network> Active() { return gActive.load(); }

// The record is filled in completely before the store and not changed afterwards, which lets
// readers use it without a lock.
void SetNetwork(bool useTestnet) { gActive.store(useTestnet ? testnet() : mainnet()); }

std::string ClosestNode() {
  std::lock_guard<std::mutex> lock(gNodeMutex);
  return gClosestNode;
}

std::string getClosestNodeStratum() { return "stratum+tcp://" + ClosestNode(); }

std::string getClosestNodeURL() { return "http://" + ClosestNode() + "/"; }

void SelectClosestNode(platform::Pinger& pinger) {
  // Echoing can take seconds, so it is done before the lock is taken and ClosestNode is not held
  // up meanwhile.
  std::string node = pingNode(pinger);
  std::lock_guard<std::mutex> lock(gNodeMutex);
  gClosestNode = std::move(node);
}

}  // namespace networks
