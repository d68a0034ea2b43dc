// Wallet creation and the sweep of the wallet's balance.

#include "bitcoin/hash.h"
#include "bitcoin/transaction.h"
#include "backend/backend.h"
#include "keyfile/keyfile.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "tracking/matomo.h"
#include "util/coins.h"
#include "util/util.h"
#include "wallet/signsend.h"
#include "wallet/wallet.h"

namespace backend {

std::string Backend::Address() const { return keyfile::GetAddress(); }

namespace {

std::string keyHash(const std::vector<std::uint8_t>& publicKey) {
  return bitcoin::HexEncode(bitcoin::Hash160(publicKey));
}

}  // namespace

bool Backend::keyDiffersFromRecord() const {
  const std::string recorded = settings_.Get(setting::kWalletKeyHash);
  if (recorded.empty()) return false;
  auto publicKey = keyfile::loadPublicKey();
  return !publicKey.empty() && recorded != keyHash(publicKey);
}

bool Backend::keyUsable() const {
  if (!keyfile::KeyFileValid()) return false;
  if (keyDiffersFromRecord()) {
    logging::Errorf("The key file's public key is not the one this wallet was made with: the key file is damaged");
    return false;
  }
  return true;
}

void Backend::recordKey() {
  auto publicKey = keyfile::loadPublicKey();
  if (publicKey.empty()) return;
  const std::string hash = keyHash(publicKey);
  if (settings_.Get(setting::kWalletKeyHash) == hash) return;
  if (auto stored = settings_.Set(setting::kWalletKeyHash, hash); !stored)
    logging::Errorf("Error recording the wallet's public key: %s", stored.error().text);
}

int Backend::WalletInitialized() {
  logging::Infof("Checking wallet..");
  bool valid = keyUsable();
  // Without a valid key the address and script would be those of an empty
  // key: there is then no wallet to show or to ask the backend about.
  std::shared_ptr<wallet::Wallet> made;
  if (valid) {
    if (auto script = keyfile::GetScript(); !script) {
      logging::Errorf("Error initializing wallet: %s", script.error().text);
    } else if (auto w = wallet::NewWallet(Address(), *script); !w) {
      logging::Errorf("Error initializing wallet: %s", w.error().text);
    } else {
      made = std::move(*w);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    wal_ = std::move(made);
  }
  logging::Infof("Wallet initialized: %d", valid ? 1 : 0);
  return valid ? 1 : 0;
}

bool Backend::KeyFileDamaged() const { return keyfile::KeyFileDamaged() || keyDiffersFromRecord(); }

bool Backend::InitWallet(const std::string& password) {
  tracking::Track("Wallet", "Initialize", "");
  // Two creations at once (a double click, a second page) come one after the
  // other: each keeps the key before it, and the wallet and the pool end up
  // with the last key made.
  std::lock_guard<std::mutex> creating(createWalletMu_);
  if (auto status = keyfile::CreateKeyFile(password); !status) {
    logging::Errorf("Error: %s", status.error().text);
    return false;
  }
  recordKey();
  WalletInitialized();
  ResetPool();
  return true;
}

// A prepared sweep and what it was prepared for.
struct Backend::PendingSweep {
  std::string destination;
  std::uint64_t sequence = 0;
  std::vector<bitcoin::Transaction> transactions;
  // Ids of the sweep's transactions relayed by an earlier try that broke off:
  // the page is shown them with the rest's.
  std::vector<std::string> sent;
};

namespace {

// A sweep of many outputs takes a few hundred bytes an output while it is
// made, on the thread of one page call; each call has a thread of its own,
// so what is freed goes back to the system rather than waiting in that
// thread's heap for a next preparation that runs elsewhere.
struct FreedMemoryReleased {
  ~FreedMemoryReleased() { platform::ReleaseFreedMemory(); }
};

}  // namespace

std::string Backend::PrepareSweep(const std::string& destination) {
  FreedMemoryReleased released;
  tracking::Track("Sweep", "Prepare", "");
  logging::Debugf("Preparing sweep");
  // The coins are leaving: an amount prepared now would show them again, and
  // the sweep being sent stays as it is for a retry of its rest.
  if (sendInProgress_.load()) {
    logging::Infof("Not preparing a sweep: a send is in progress");
    return "send_in_progress";
  }
  std::uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(sweepMu_);
    sequence = ++preparationsStarted_;
  }
  // Preparations overlap (the page prepares whenever the address field is
  // left) and a slow backend reply can come back after a later one: only a
  // preparation newer than every one finished before it may have its say.
  // A failed preparation newer than every finished one takes the earlier
  // sweep away with it: what the page last confirmed is no longer what the
  // user is looking at.
  auto failed = [&](const std::string& key) {
    std::lock_guard<std::mutex> lock(sweepMu_);
    if (sequence < latestPreparationFinished_) return key;
    latestPreparationFinished_ = sequence;
    pendingSweep_.reset();
    return key;
  };
  auto wal = currentWallet();
  if (!wal) {
    logging::Errorf("Error preparing sweep: %v", util::Error{wallet::kBackendFailure});
    return failed(wallet::kBackendFailure);
  }
  auto sweep = wallet::PrepareSweep(*wal, destination);
  if (!sweep) {
    logging::Errorf("Error preparing sweep: %v", sweep.error());
    return failed(sweep.error().text);
  }
  std::uint64_t total = 0;
  for (const auto& tx : sweep->transactions)
    total += tx.outputs.empty() ? 0 : static_cast<std::uint64_t>(tx.outputs[0].value);
  PrepareResult result{util::FormatCoins(total) + " TSL",
                       static_cast<int>(sweep->transactions.size()),
                       destination,
                       util::FormatCoins(sweep->fee) + " TSL",
                       sequence,
                       util::FormatCoins(sweep->leftOut) + " TSL",
                       static_cast<int>(sweep->leftOutCount)};
  auto pending = std::make_shared<const PendingSweep>(
      PendingSweep{destination, sequence, std::move(sweep->transactions), {}});
  {
    std::lock_guard<std::mutex> lock(sweepMu_);
    if (sequence < latestPreparationFinished_) {
      logging::Infof("Dropped the sweep prepared for %s: a later preparation has finished", destination);
      return "sweep_superseded";
    }
    latestPreparationFinished_ = sequence;
    pendingSweep_ = std::move(pending);
    // The event goes out under the lock, so pages hear preparations in the
    // order in which they became the pending sweep.
    logging::Debugf("Prepared sweep: {%s %d}", result.FormattedAmount, result.NumberOfTransactions);
    emit("createTransactionResult",
         {{"FormattedAmount", result.FormattedAmount},
          {"NumberOfTransactions", result.NumberOfTransactions},
          {"Destination", result.Destination},
          {"FormattedFee", result.FormattedFee},
          {"Sequence", result.Sequence},
          {"LeftOutAmount", result.LeftOutAmount},
          {"LeftOutCount", result.LeftOutCount}});
  }
  return "";
}

std::vector<std::string> Backend::SendSweep(const std::string& password, const std::string& destination,
                                            std::uint64_t sequence) {
  tracking::Track("Sweep", "Send", "");
  // Two sends at once would relay the same transactions twice; a second one
  // while the first runs is refused at once.
  std::unique_lock<std::mutex> sending(sendMu_, std::try_to_lock);
  if (!sending.owns_lock()) {
    logging::Infof("Refusing to send: a send is in progress");
    return {"send_in_progress"};
  }
  std::shared_ptr<const PendingSweep> pending;
  std::shared_ptr<wallet::Wallet> wal;
  {
    std::lock_guard<std::mutex> lock(sweepMu_);
    pending = pendingSweep_;
  }
  wal = currentWallet();
  if (!pending || pending->transactions.empty() || !wal) return {"send_failed"};
  // Coins go only where the user confirmed, in the amount shown.
  if (pending->destination != destination || pending->sequence != sequence) {
    logging::Errorf("Refusing to send: the pending sweep was prepared for %s (%d), the page confirmed %s (%d)",
                    pending->destination, pending->sequence, destination, sequence);
    return {"sweep_changed"};
  }

  // Every page hears that coins are leaving, until this send ends.
  struct InProgress {
    Backend& b;
    explicit InProgress(Backend& backend) : b(backend) {
      b.sendInProgress_.store(true);
      b.emit("sendInProgress", true);
    }
    ~InProgress() {
      b.sendInProgress_.store(false);
      b.emit("sendInProgress", false);
    }
  } inProgress(*this);

  // One key derivation for the whole sweep; the key is wiped when it goes.
  auto key = keyfile::LoadPrivateKey(password);
  if (!key) {
    logging::Errorf("Error signing transaction: %s", key.error().text);
    return {"sign_failed"};
  }
  // A damaged public key in the file gives an address no key owns; nothing
  // is signed for it.
  if (key->GetPublicKey().Serialized() != keyfile::loadPublicKey()) {
    logging::Errorf("Error signing transaction: %s", "the key file's public key does not belong to its private key");
    return {"key_mismatch"};
  }
  // The password opened the key of this public key: a wallet made before the
  // record was kept is now proven, and recorded.
  recordKey();
  const auto& transactions = pending->transactions;
  std::vector<std::string> ids = pending->sent;
  // What was relayed stays relayed: on a failure part-way, only the rest is
  // kept for a retry, so nothing is sent twice.
  auto keepUnsent = [&](std::size_t sent) {
    if (sent == 0) return;
    logging::Errorf("Sent before the failure, removed from the pending sweep: %v", ids);
    std::lock_guard<std::mutex> lock(sweepMu_);
    if (pendingSweep_ == pending) {
      pendingSweep_ = std::make_shared<const PendingSweep>(PendingSweep{
          pending->destination, pending->sequence,
          std::vector<bitcoin::Transaction>(transactions.begin() + static_cast<std::ptrdiff_t>(sent),
                                            transactions.end()),
          ids});
    }
  };
  for (std::size_t i = 0; i < transactions.size(); i++) {
    bitcoin::Transaction tx = transactions[i];
    if (auto signedOk = wallet::SignMyInputs(*wal, tx, *key); !signedOk) {
      logging::Errorf("Error signing transaction: %s", signedOk.error().text);
      keepUnsent(i);
      return {"sign_failed"};
    }
    auto id = wallet::Send(tx);
    // A reply without an id confirms nothing: the page must not report it as sent.
    if (id && id->empty()) id = util::Fail("the wallet backend answered without a transaction id");
    if (!id) {
      logging::Errorf("Error sending transaction: %s", id.error().text);
      keepUnsent(i);
      return {"send_failed"};
    }
    ids.push_back(*id);
  }
  {
    std::lock_guard<std::mutex> lock(sweepMu_);
    if (pendingSweep_ == pending) pendingSweep_.reset();
  }
  logging::Debugf("Transaction(s) sent! TXIDs: %v\n", ids);
  // Ask for fresh balances without waiting: the balance loop may be busy or
  // not running at all.
  spawn([this] { RefreshBalance(); });
  return ids;
}

bool Backend::SendInProgress() const { return sendInProgress_.load(); }

void Backend::ShowTx(const std::string& id) {
  // The id ends up in an address the browser opens: nothing but a
  // transaction id may shape it.
  if (id.size() != 64 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    logging::Errorf("Not a transaction id: %q", id.substr(0, 80));
    return;
  }
  util::OpenBrowser(logging::Format("%stx/%s", std::vector<logging::Value>{networks::Active()->InsightURL, id}));
}

}  // namespace backend
