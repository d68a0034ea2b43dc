// Wallet creation and the sweep of the wallet's balance.

#include "bitcoin/transaction.h"
#include "backend/backend.h"
#include "keyfile/keyfile.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "tracking/matomo.h"
#include "util/util.h"
#include "wallet/signsend.h"
#include "wallet/wallet.h"

namespace backend {

std::string Backend::Address() const { return keyfile::GetAddress(); }

int Backend::WalletInitialized() {
  logging::Infof("Checking wallet..");
  bool valid = keyfile::KeyFileValid();
  std::vector<std::uint8_t> script;
  if (auto s = keyfile::GetScript()) {
    script = std::move(*s);
  } else {
    logging::Errorf("Error initializing wallet: %s", s.error().text);
  }
  std::shared_ptr<wallet::Wallet> made;
  if (auto w = wallet::NewWallet(Address(), script)) {
    made = std::move(*w);
  } else {
    logging::Errorf("Error initializing wallet: %s", w.error().text);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    wal_ = std::move(made);
  }
  logging::Infof("Wallet initialized: %d", valid ? 1 : 0);
  return valid ? 1 : 0;
}

bool Backend::InitWallet(const std::string& password) {
  tracking::Track("Wallet", "Initialize", "");
  if (auto status = keyfile::CreateKeyFile(password); !status) {
    logging::Errorf("Error: %s", status.error().text);
    return false;
  }
  WalletInitialized();
  ResetPool();
  return true;
}

std::string Backend::PrepareSweep(const std::string& destination) {
  tracking::Track("Sweep", "Prepare", "");
  logging::Debugf("Preparing sweep");
  auto wal = currentWallet();
  if (!wal) {
    logging::Errorf("Error preparing sweep: %v", util::Error{wallet::kBackendFailure});
    return wallet::kBackendFailure;
  }
  auto sweep = wallet::PrepareSweep(*wal, destination);
  if (!sweep) {
    logging::Errorf("Error preparing sweep: %v", sweep.error());
    return sweep.error().text;
  }
  double total = 0;
  for (const auto& tx : *sweep) total += tx.outputs.empty() ? 0.0 : static_cast<double>(tx.outputs[0].value) / 1e8;
  PrepareResult result{logging::Format("%0.8f TSL", std::vector<logging::Value>{total}),
                       static_cast<int>(sweep->size())};
  {
    std::lock_guard<std::mutex> lock(mu_);
    pendingSweep_ = std::make_shared<std::vector<bitcoin::Transaction>>(std::move(*sweep));
  }
  logging::Debugf("Prepared sweep: {%s %d}", result.FormattedAmount, result.NumberOfTransactions);
  emit("createTransactionResult",
       {{"FormattedAmount", result.FormattedAmount}, {"NumberOfTransactions", result.NumberOfTransactions}});
  return "";
}

std::vector<std::string> Backend::SendSweep(const std::string& password) {
  tracking::Track("Sweep", "Send", "");
  // Two sends at once would relay the same transactions twice.
  std::lock_guard<std::mutex> sending(sendMu_);
  std::shared_ptr<std::vector<bitcoin::Transaction>> pending;
  std::shared_ptr<wallet::Wallet> wal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending = pendingSweep_;
    wal = wal_;
  }
  if (!pending || pending->empty() || !wal) return {"send_failed"};

  // One key derivation for the whole sweep; the key is wiped when it goes.
  auto key = keyfile::LoadPrivateKey(password);
  if (!key) {
    logging::Errorf("Error signing transaction: %s", key.error().text);
    return {"sign_failed"};
  }
  std::vector<std::string> ids;
  // What was relayed stays relayed: on a failure part-way, only the rest is
  // kept for a retry, so nothing is sent twice.
  auto keepUnsent = [&](std::size_t sent) {
    if (sent == 0) return;
    logging::Errorf("Sent before the failure, removed from the pending sweep: %v", ids);
    std::lock_guard<std::mutex> lock(mu_);
    if (pendingSweep_ == pending) {
      pendingSweep_ = std::make_shared<std::vector<bitcoin::Transaction>>(pending->begin() + sent, pending->end());
    }
  };
  for (std::size_t i = 0; i < pending->size(); i++) {
    bitcoin::Transaction tx = (*pending)[i];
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
    std::lock_guard<std::mutex> lock(mu_);
    if (pendingSweep_ == pending) pendingSweep_.reset();
  }
  logging::Debugf("Transaction(s) sent! TXIDs: %v\n", ids);
  // Ask for fresh balances without waiting: the balance loop may be busy or
  // not running at all.
  spawn([this] { RefreshBalance(); });
  return ids;
}

void Backend::ShowTx(const std::string& id) {
  util::OpenBrowser(logging::Format("%stx/%s", std::vector<logging::Value>{networks::Active()->InsightURL, id}));
}

}  // namespace backend
