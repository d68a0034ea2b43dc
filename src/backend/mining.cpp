// Mining control: the start and stop of a mining run and its four loops.

#include <cmath>

#include "backend/backend.h"
#include "backend/run.h"
#include "logging/log.h"
#include "miners/miners.h"
#include "networks/networks.h"
#include "pools/pool.h"
#include "tracking/matomo.h"
#include "util/nethash.h"
#include "wallet/wallet.h"

namespace backend {

namespace {

constexpr int kNetHashRenewPasses = 600;
constexpr double kCoinsPerDay = 14400.0;

std::string amount(std::uint64_t smallestUnits) {
  return logging::Format("%0.8f", std::vector<logging::Value>{static_cast<double>(smallestUnits) / 1e8});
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

std::string FormatEarnings(std::uint64_t local, std::uint64_t network) {
  // Without a network rate the share is undefined; show nothing earned.
  double earnings = network == 0 ? 0.0 : static_cast<double>(local) / static_cast<double>(network) * kCoinsPerDay;
  return logging::Format("%0.2f TSL", std::vector<logging::Value>{earnings});
}

miners::BinaryArguments Backend::GetArgs() {
  auto pool = currentPool();
  miners::BinaryArguments args;
  if (!pool) return args;
  tracking::Track("Mining", "Switch Pool", logging::Format("%v", std::vector<logging::Value>{pool->GetName()}));
  args.StratumUrl = pool->GetStratumUrl();
  args.StratumUsername = pool->GetUsername();
  args.StratumPassword = pool->GetPassword();
  args.EnableIntegrated = getSetting("enableIntegrated");
  return args;
}

bool Backend::StartMining() {
  logging::Infof("Starting mining process...");
  tracking::Track("Mining", "Start", "");
  miners::BinaryArguments args = GetArgs();
  // A start during a run would give every runner a second process and leave
  // the first ones unsupervised.
  if (miningActive()) StopMining();

  auto run = std::make_shared<Run>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_ = run;
  }
  spawn([this, run] { failureMonitor(run); });
  spawn([this, run] { hashRateLoop(run); });
  spawn([this, run] { balanceLoop(run); });
  spawn([this, run] { runningStateLoop(run); });

  for (const auto& runner : currentRunners()) {
    if (auto started = runner->Start(args); !started) {
      StopMining();
      logging::Errorf("Failure to start %s: %s\n", runner->Binary().MainExecutableName, started.error().text);
      return false;
    }
  }
  run->start.Send(true);
  return true;
}

bool Backend::StopMining() {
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
  for (const auto& runner : currentRunners()) (void)runner->Stop();
  if (run) run->StopReporting();
  return true;
}

bool Backend::miningActive() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_ != nullptr;
}

void Backend::RefreshBalance() { signals_->refreshBalanceChan.Send(true); }
void Backend::RefreshHashrate() { signals_->refreshHashChan.Send(true); }
void Backend::RefreshRunningState() { signals_->refreshRunningState.Send(true); }

void Backend::failureMonitor(std::shared_ptr<Run> run) {
  util::SelectResult started = util::Select({&run->start, &run->stopMonitoring});
  if (started.index == 0 && !started.closed) {
    while (true) {
      std::unique_lock<std::mutex> pass(run->passMu);
      // A stop that arrived during the wait or the last pass wins: no
      // miner may be restarted once the kills have begun.
      if (run->monitorStopped) break;
      RunnerList kept;
      for (const auto& runner : currentRunners()) {
        if (runner->CheckRunning() == miners::RunningStateRapidFail) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            rapidFailures_.push_back(runner);
          }
          emit("minerRapidFail", runner->Binary().MainExecutableName);
        } else {
          kept.push_back(runner);
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        minerBinaries_ = std::move(kept);
      }
      pass.unlock();
      if (run->Wait(run->stopMonitoring, nullptr, timing_.monitorInterval) == Run::kStopped) break;
    }
  }
  logging::Infof("Stopped monitoring thread");
}

void Backend::hashRateLoop(std::shared_ptr<Run> run) {
  auto backendUrl = [] { return networks::Active()->HRMBackend; };
  std::uint64_t network = util::GetNetHash(backendUrl());
  int passes = 0;
  while (true) {
    if (++passes > kNetHashRenewPasses) {
      network = util::GetNetHash(backendUrl());
      passes = 0;
    }
    std::uint64_t total = 0;
    for (const auto& runner : currentRunners()) total += runner->HashRate();
    emit("hashRate", FormatHashRate(total));
    emit("networkHashRate",
         logging::Format("%0.2f %s", std::vector<logging::Value>{static_cast<double>(network) / 1e9, "GH/s"}));
    emit("avgEarnings", FormatEarnings(total, network));
    if (run->Wait(run->stopHash, &signals_->refreshHashChan, timing_.hashInterval) == Run::kStopped) return;
  }
}

void Backend::balanceLoop(std::shared_ptr<Run> run) {
  while (true) {
    std::uint64_t spendable = 0, maturing = 0;
    // Without a wallet there is nothing to fetch: the balances read zero.
    if (auto wal = currentWallet()) {
      wal->Update();
      spendable = wal->Spendable();
      maturing = wal->Maturing();
    }
    emit("balance", amount(spendable));
    emit("balanceImmature", amount(maturing));
    logging::Infof("Updating pending pool payout...");
    std::uint64_t pending = 0;
    if (auto pool = currentPool()) pending = pool->GetPendingPayout();
    emit("balancePendingPool", amount(pending));
    if (run->Wait(run->stopBalance, &signals_->refreshBalanceChan, timing_.balanceInterval) == Run::kStopped) return;
  }
}

void Backend::runningStateLoop(std::shared_ptr<Run> run) {
  while (true) {
    int running = 0;
    for (const auto& runner : currentRunners()) running += runner->IsRunning() ? 1 : 0;
    emit("runningMiners", running);
    auto wait = running >= 1 ? timing_.runningBusyInterval : timing_.runningIdleInterval;
    if (run->Wait(run->stopRunningState, &signals_->refreshRunningState, wait) == Run::kStopped) return;
  }
}

}  // namespace backend
