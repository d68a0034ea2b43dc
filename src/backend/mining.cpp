// Mining control: the start and stop of a mining run and its four loops.

#include <algorithm>
#include <cmath>
#include <optional>

#include "backend/backend.h"
#include "backend/rig_state.h"
#include "backend/run.h"
#include "keyfile/keyfile.h"
#include "logging/log.h"
#include "miners/miners.h"
#include "networks/networks.h"
#include "pools/pool.h"
#include "tracking/matomo.h"
#include "util/coins.h"
#include "util/nethash.h"
#include "wallet/wallet.h"

namespace backend {

namespace {

constexpr int kNetHashRenewPasses = 600;

std::string earningsText(const telemetry::Snapshot& snap) {
  return logging::Format("%0.2f TSL", std::vector<logging::Value>{snap.earningsPerDay.value_or(0)});
}

}  // namespace

std::string FormatHashRate(std::uint64_t hashesPerSecond) {
  static const char* const kUnits[] = {"kH/s", "MH/s", "GH/s", "TH/s"};
  double v = static_cast<double>(hashesPerSecond) / 1000.0;
  int unit = 0;
  while (unit < 3 && v > 1000.0) {
    v /= 1000.0;
    unit++;
  }
  return logging::Format("%0.2f %s", std::vector<logging::Value>{v, kUnits[unit]});
}

miners::BinaryArguments Backend::GetArgs() {
  auto pool = currentPool();
  miners::BinaryArguments args;
  if (!pool) return args;
  tracking::Track("Mining", "Switch Pool", logging::Format("%v", std::vector<logging::Value>{pool->GetName()}));
  args.StratumUrl = pool->GetStratumUrl();
  args.StratumUsername = pool->GetUsername();
  args.StratumPassword = pool->GetPassword();
  args.EnableIntegrated = settings_.Get(setting::kEnableIntegrated);
  return args;
}

std::string Backend::refusalWithoutKey() const {
  if (keyUsable()) return "";
  const std::string text = "Refusing to start mining: the wallet has no valid key file";
  logging::Errorf("%s", text);
  return text;
}

bool Backend::StartMining() {
  if (!refusalWithoutKey().empty()) return false;
  return startMining(stops_.load());
}

bool Backend::startMining(std::uint64_t stopsSeen) {
  logging::Infof("Starting mining process...");
  tracking::Track("Mining", "Start", "");
  miners::BinaryArguments args = GetArgs();

  // Starts and stops take turns; a stop asked for meanwhile wins.
  std::lock_guard<std::mutex> turn(miningMu_);
  if (stops_.load() != stopsSeen) {
    logging::Infof("Mining was stopped before it started");
    return false;
  }
  // A start during a run would give every runner a second process and leave
  // the first ones unsupervised. Without a run there is nothing to stop.
  if (miningActive()) stopRunLocked();

  auto run = std::make_shared<Run>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_ = run;
  }
  rigState_->RunStarted();
  changePhase(telemetry::Phase::kStarting, [](nlohmann::json& s) {
    s["minerRetries"] = nlohmann::json::object();
    s["checksRetry"] = nullptr;
    s["hashRate"] = "";
    s["avgEarnings"] = "";
    s["runningMiners"] = 0;
  });
  spawn([this, run] { failureMonitor(run); });
  spawn([this, run] { hashRateLoop(run); });
  spawn([this, run] { balanceLoop(run); });
  spawn([this, run] { runningStateLoop(run); });

  for (const auto& runner : currentRunners()) {
    // A stop that came while the runners before this one started: start no
    // more of them.
    if (stops_.load() != stopsSeen) {
      stopRunLocked();
      logging::Infof("Mining was stopped while it started");
      return false;
    }
    if (auto started = runner->Start(args); !started) {
      stopRunLocked();
      logging::Errorf("Failure to start %s: %s\n", runner->Binary().MainExecutableName, started.error().text);
      const std::string reason =
          "Failure to start " + runner->Binary().MainExecutableName + ": " + started.error().text;
      changePhase(telemetry::Phase::kFailed, [&](nlohmann::json& s) {
        s["failureReason"] = reason;
        s["failureKind"] = "start";
      });
      return false;
    }
  }
  run->start.Send(true);
  changePhase(telemetry::Phase::kMining);
  return true;
}

bool Backend::StopMining() {
  (void)settings_.Set(setting::kStoppedByUser, true);
  stopMining();
  return true;
}

bool Backend::StopMiningForChecks() {
  stopMining();
  return true;
}

void Backend::stopMining() {
  // Raised before the turn is taken: a start still going sees it and starts
  // no further miner.
  stops_.fetch_add(1);
  cancelRetries(false);
  // A start holds the turn across its listing runs, which a stuck driver can
  // keep waiting for ever: their processes are ended now, without the turn.
  if (std::unique_lock<std::mutex> turn(miningMu_, std::try_to_lock); !turn.owns_lock()) interruptRunners();
  {
    std::lock_guard<std::mutex> turn(miningMu_);
    stopRunLocked();
  }
  const bool byUser = settings_.Get(setting::kStoppedByUser);
  changePhase(telemetry::Phase::kIdle, [byUser](nlohmann::json& s) {
    s["stoppedByUser"] = byUser;
    s["minerRetries"] = nlohmann::json::object();
    s["checksRetry"] = nullptr;
  });
}

void Backend::StopMiningForShutdown() {
  cancelRetries(true);
  stopRun();
}

void Backend::cancelRetries(bool closing) {
  {
    std::lock_guard<std::mutex> lock(retryMu_);
    if (closing) closing_ = true;
    checksRetries_++;
  }
  retryWake_.notify_all();
}

void Backend::interruptRunners() {
  for (const auto& runner : currentRunners()) runner->Interrupt();
}

void Backend::stopRun() {
  // The program's end waits neither for a start nor for a check's listing.
  interruptRunners();
  std::lock_guard<std::mutex> turn(miningMu_);
  stopRunLocked();
}

void Backend::stopRunLocked() {
  tracking::Track("Mining", "Stop", "");
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run = std::move(run_);
  }
  // The monitor stops before the kills, so that no miner is restarted once
  // the kills have begun.
  if (run) run->StopMonitoring();
  logging::Infof("Stopping mining process...");
  // Each runner waits for the end of every process it started.
  for (const auto& runner : currentRunners()) (void)runner->Stop();
  if (run) run->StopReporting();
  rigState_->RunEnded();
}

bool Backend::miningActive() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_ != nullptr;
}

std::shared_ptr<Backend::Run> Backend::currentRun() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_;
}

// While a run is active a refresh waits until its loop takes the request (at
// most one pass); while none is, it answers at once.
void Backend::RefreshBalance() {
  if (auto run = currentRun()) {
    run->refreshBalance.Send(true);
    return;
  }
  // No loop to ask: fetch once in the background, one fetch at a time.
  // Before a wallet key exists there is no balance to ask about.
  if (!keyUsable() || idleBalanceFetch_.exchange(true)) return;
  spawn([this] {
    balancePass();
    idleBalanceFetch_.store(false);
  });
}

void Backend::RefreshHashrate() {
  if (auto run = currentRun()) run->refreshHash.Send(true);
}

void Backend::RefreshRunningState() {
  if (auto run = currentRun()) run->refreshRunningState.Send(true);
}

void Backend::failureMonitor(std::shared_ptr<Run> run) {
  util::SelectResult started = util::Select({&run->start, &run->stopMonitoring});
  if (started.index == 0 && !started.closed) {
    // One look at every miner; true when the monitoring ends.
    auto monitorPass = [&]() -> bool {
      std::unique_lock<std::mutex> pass(run->passMu);
      // A stop that arrived during the wait or the last pass wins: no
      // miner may be restarted once the kills have begun.
      if (run->monitorStopped) return true;
      RunnerList kept;
      bool gaveUp = false;
      bool retriesChanged = false;
      for (const auto& runner : currentRunners()) {
        const std::string& name = runner->Binary().MainExecutableName;
        const miners::RunningState state = runner->CheckRunning();
        if (state == miners::RunningStateRestarted) rigState_->MinerRestarted(name);
        if (state != miners::RunningStateRapidFail) {
          kept.push_back(runner);
          continue;
        }
        rigState_->MinerGivenUp(name);
        emit("minerRapidFail", name);
        // The same for a program that keeps dying and one the watchdog gave up.
        notify("miner_given_up", {{"miner", name}});
        if (healsItself_) {
          // The other miners mine on; this one is tried again later.
          putAsideForRetry(*run, runner);
          retriesChanged = true;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          rapidFailures_.push_back(runner);
        }
        gaveUp = true;
      }
      if (healsItself_ && !gaveUp) {
        retriesChanged = retryDueMiners(*run, kept) || retriesChanged;
        if (kept.empty() && !run->retries.empty()) {
          // Nothing mines any more: the run ends and the checks say why, as
          // in the window, and their retries take over.
          std::lock_guard<std::mutex> lock(mu_);
          for (auto& [name, retry] : run->retries) {
            if (retry.runner) rapidFailures_.push_back(std::move(retry.runner));
          }
          run->retries.clear();
          gaveUp = true;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        minerBinaries_ = std::move(kept);
      }
      if (retriesChanged) showMinerRetries(*run);
      pass.unlock();
      if (gaveUp) {
        // The run ends and the checks tell why; done here rather than by a
        // page, so that it happens once whether no page or several are open.
        const std::uint64_t stopsSeen = stops_.load();
        spawn([this, run, stopsSeen] {
          {
            std::lock_guard<std::mutex> turn(miningMu_);
            if (currentRun() != run || stops_.load() != stopsSeen) return;
            stopRunLocked();
          }
          if (runChecks(false) != "ok" && healsItself_) retryChecks(stopsSeen);
        });
        return true;
      }
      return false;
    };
    while (true) {
      bool ends = false;
      logging::LoggedPass("Failure monitor", [&] { ends = monitorPass(); });
      if (ends) break;
      if (run->Wait(run->stopMonitoring, nullptr, timing_.monitorInterval) == Run::kStopped) break;
    }
  }
  logging::Infof("Stopped monitoring thread");
}

void Backend::putAsideForRetry(Run& run, const std::shared_ptr<miners::BinaryRunner>& runner) {
  const std::string& name = runner->Binary().MainExecutableName;
  const auto now = std::chrono::steady_clock::now();
  Run::MinerRetry& retry = run.retries[name];
  // A miner that mined a long while since its last retry starts again from
  // the first back-off; one that fails again soon waits twice as long.
  if (retry.backoff.count() == 0 || now - retry.startedAgain > retryLongest_) {
    retry.backoff = retryFirst_;
  } else {
    retry.backoff = std::min(retry.backoff * 2, retryLongest_);
  }
  retry.runner = runner;
  retry.due = now + retry.backoff;
  retry.dueAt = std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() + retry.backoff).time_since_epoch())
                    .count();
  retry.last = "given up";
  logging::Warnf("Miner [%s] given up; the other miners mine on, and it is tried again in %0.1f s", name,
                 std::chrono::duration<double>(retry.backoff).count());
}

bool Backend::retryDueMiners(Run& run, RunnerList& kept) {
  const auto now = std::chrono::steady_clock::now();
  bool changed = false;
  std::optional<miners::BinaryArguments> args;
  for (auto& [name, retry] : run.retries) {
    if (!retry.runner || now < retry.due) continue;
    changed = true;
    retry.tries++;
    logging::Infof("Trying miner [%s] again (try %d)", name, retry.tries);
    if (!args) args = GetArgs();
    if (auto started = retry.runner->Start(*args); !started) {
      retry.backoff = std::min(retry.backoff * 2, retryLongest_);
      retry.due = now + retry.backoff;
      retry.dueAt = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() + retry.backoff).time_since_epoch())
                        .count();
      retry.last = started.error().text;
      logging::Warnf("Miner [%s] did not start again (try %d): %s; next try in %0.1f s", name, retry.tries,
                     started.error().text, std::chrono::duration<double>(retry.backoff).count());
      continue;
    }
    logging::Infof("Miner [%s] started again (try %d)", name, retry.tries);
    retry.last = "started";
    retry.startedAgain = now;
    rigState_->MinerRetried(name);
    kept.push_back(std::move(retry.runner));
    retry.runner.reset();
  }
  return changed;
}

void Backend::showMinerRetries(const Run& run) {
  nlohmann::json shown = nlohmann::json::object();
  for (const auto& [name, retry] : run.retries) {
    shown[name] = {{"tries", retry.tries},
                   {"last", retry.last},
                   {"nextTry", retry.runner ? nlohmann::json(retry.dueAt) : nlohmann::json(nullptr)}};
  }
  updateState([&](nlohmann::json& s) { s["minerRetries"] = shown; });
}

void Backend::hashRateLoop(std::shared_ptr<Run> run) {
  auto fetchNetworkRate = [this] {
    rigState_->NetworkRateFetched(util::GetNetHash(networks::Active()->HRMBackend));
  };
  fetchNetworkRate();
  int passes = 0;
  while (true) {
    logging::LoggedPass("Hash-rate loop", [&] {
      if (++passes > kNetHashRenewPasses) {
        fetchNetworkRate();
        passes = 0;
      }
      // The events say what the state says: both come from the rig's snapshot.
      const auto snap = rigState_->Latest();
      const double network = snap->networkHashRate ? static_cast<double>(snap->networkHashRate->value) : 0.0;
      emit("hashRate", FormatHashRate(snap->totalHashRate));
      emit("networkHashRate", logging::Format("%0.2f %s", std::vector<logging::Value>{network / 1e9, "GH/s"}));
      emit("avgEarnings", earningsText(*snap));
    });
    if (run->Wait(run->stopHash, &run->refreshHash, timing_.hashInterval) == Run::kStopped) return;
  }
}

void Backend::balancePass() {
  rigState_->NetworkIs(settings_.Get(setting::kTestnet) ? "testnet" : "mainnet");
  // Without a wallet there is nothing to fetch and nothing known. The pool
  // too is asked only about a wallet's address. A fetch that fails leaves
  // the figure it would have renewed as it was, marked stale.
  const auto wal = currentWallet();
  if (wal) {
    const bool fetched = wal->Update();
    rigState_->BalancesFetched(fetched ? std::optional(telemetry::Balances{wal->Spendable(), wal->Maturing()})
                                       : std::nullopt);
  }
  logging::Infof("Updating pending pool payout...");
  if (auto pool = currentPool(); pool && wal) rigState_->PendingPayoutFetched(pool->GetPendingPayout());
  const auto snap = rigState_->Latest();
  emit("balance", util::FormatCoins(snap->balances ? snap->balances->value.spendable : 0));
  emit("balanceImmature", util::FormatCoins(snap->balances ? snap->balances->value.maturing : 0));
  emit("balancePendingPool", util::FormatCoins(snap->pendingPayout ? snap->pendingPayout->value : 0));
}

void Backend::balanceLoop(std::shared_ptr<Run> run) {
  while (true) {
    logging::LoggedPass("Balance loop", [this] { balancePass(); });
    if (run->Wait(run->stopBalance, &run->refreshBalance, timing_.balanceInterval) == Run::kStopped) return;
  }
}

void Backend::runningStateLoop(std::shared_ptr<Run> run) {
  while (true) {
    int running = 0;
    logging::LoggedPass("Running-state loop", [&] {
      running = rigState_->Latest()->runningMiners;
      emit("runningMiners", running);
    });
    auto wait = running >= 1 ? timing_.runningBusyInterval : timing_.runningIdleInterval;
    if (run->Wait(run->stopRunningState, &run->refreshRunningState, wait) == Run::kStopped) return;
  }
}

}  // namespace backend
