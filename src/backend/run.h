#pragma once

// One mining run's signals. Each run has its own stop channels: a stop
// reaches only the loops of the run it was meant for, and a stop while no run
// is active cannot end the loops of a later one.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/channel.h"

namespace backend {

struct Backend::Run {
  util::Channel start;  // the failure monitor waits for it
  util::Channel stopMonitoring;
  util::Channel stopHash;
  util::Channel stopBalance;
  util::Channel stopRunningState;
  // The page's refresh requests. They belong to the run, so that a request
  // still waiting when the run ends is released instead of waiting for a
  // loop that will never take it.
  util::Channel refreshBalance;
  util::Channel refreshHash;
  util::Channel refreshRunningState;

  // Held by the failure monitor for each pass; a stop takes it, so that once
  // the stop returns no pass is running and none will start.
  std::mutex passMu;
  bool monitorStopped = false;  // guarded by passMu

  // Web mode: the miners this run gave up, each tried again once its
  // back-off has passed. The failure monitor alone touches them, in its pass.
  struct MinerRetry {
    std::shared_ptr<miners::BinaryRunner> runner;  // null while the miner mines again
    std::chrono::steady_clock::time_point due;
    std::int64_t dueAt = 0;                     // the same, in seconds since 1970, for the page
    std::chrono::milliseconds backoff{0};       // doubles with each give-up, up to the longest
    std::chrono::steady_clock::time_point startedAgain;
    int tries = 0;
    std::string last;  // what the last try did: "started", or why it failed
  };
  std::map<std::string, MinerRetry> retries;  // by executable name

  enum WaitResult { kTimeout, kRefresh, kStopped };

  // Waits between passes: a stop (a closed stop channel) ends the loop, even
  // one requested while the loop was in the middle of a pass; a refresh
  // request starts the next pass at once.
  WaitResult Wait(util::Channel& stop, util::Channel* refresh, std::chrono::milliseconds timeout) {
    util::SelectResult r = refresh ? util::Select({&stop, refresh}, timeout) : util::Select({&stop}, timeout);
    if (r.index == 0) return kStopped;
    return r.index < 0 ? kTimeout : kRefresh;
  }

  void StopMonitoring() {
    stopMonitoring.Close();
    start.Close();  // a start still handing over its signal must not wait forever
    std::lock_guard<std::mutex> lock(passMu);
    monitorStopped = true;
  }
  void StopReporting() {
    stopBalance.Close();
    stopHash.Close();
    stopRunningState.Close();
    refreshBalance.Close();
    refreshHash.Close();
    refreshRunningState.Close();
  }
};

}  // namespace backend
