#pragma once

// The parameters of the two networks of the currency, the one set that is
// active for the whole process, and the proxy node chosen at start-up.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class Pinger;
}

namespace networks {

struct Network {
  std::uint8_t Base58P2PKHVersion = 0;
  std::uint8_t Base58P2SHVersion = 0;
  std::string InsightURL;        // ends in "/"; a transaction page is + "tx/" + id
  std::string Bech32Prefix;
  std::string RelaypoolStratum;
  std::string RelaypoolURL;      // ends in "/"
  std::string WalletDB;          // file name inside the data directory
  std::string HRMBackend;        // ends in "/"; empty on testnet
};

// The active set. Each SetNetwork publishes a new immutable record, so a
// reader holding the pointer sees one whole set even across a switch. Read it
// at the moment of use rather than keeping it. All-zero until the first
// SetNetwork.
std::shared_ptr<const Network> Active();

// Makes the testnet set active, or a mainnet set built afresh from the
// chosen proxy node.
void SetNetwork(bool testnet);

// "stratum+tcp://" + closest node, and "http://" + closest node + "/".
std::string getClosestNodeStratum();
std::string getClosestNodeURL();

// The chosen proxy node as "host:port"; empty until SelectClosestNode.
std::string ClosestNode();

// Echoes every proxy node (all at once, each for at most about 5 seconds)
// and returns the node with the lowest average round trip, with its port.
// Nodes are weighed in list order: of equal averages the earlier wins, and
// when none answers the last entry is chosen.
std::string pingNode();
std::string pingNode(platform::Pinger& pinger);

// The start-up step: pingNode() stored as the closest node.
void SelectClosestNode();
void SelectClosestNode(platform::Pinger& pinger);

}  // namespace networks
