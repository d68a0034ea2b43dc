// The checks that run before every mining start.

#include <condition_variable>
#include <optional>

#include "backend/backend.h"
#include "backend/rig_state.h"
#include "logging/log.h"
#include "miners/miners.h"
#include "tesshash/tesshash.h"
#include "tracking/matomo.h"
#include "platform/platform.h"
#include "util/gpus.h"
#include "util/util.h"

namespace backend {

namespace {

const char* const kRapidFailureMessage =
    "One or more of your miner binaries are showing rapid failures (immediately stop after starting). Please "
    "enable debugging under the Settings tab and then Save & Restart. Use the debug.log to learn more about what "
    "might be going on.";

// A queue that holds at most one value; a producer waits while it is full.
template <typename T>
class OneSlot {
 public:
  void Put(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !slot_; });
    slot_ = std::move(value);
    changed_.notify_all();
  }
  std::optional<T> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    if (out) changed_.notify_all();
    return out;
  }
  bool Full() {
    std::lock_guard<std::mutex> lock(mu_);
    return slot_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<T> slot_;
};

// Waits on both queues of the data-file worker at once.
class DatafileQueues final : public tesshash::ProgressSink {
 public:
  void Put(double fraction) override {
    progress.Put(fraction);
    wake();
  }
  void PutVerifying(double fraction) override {
    verifying.Put(fraction);
    wake();
  }
  void Done() {
    completion.Put(true);
    wake();
  }
  // Blocks until one of the queues holds a value.
  void WaitForAny() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return progress.Full() || verifying.Full() || completion.Full(); });
  }

  OneSlot<double> progress;
  OneSlot<double> verifying;
  OneSlot<bool> completion;

 private:
  void wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

std::string joinNames(const std::vector<util::GPU>& gpus) {
  std::string out;
  for (std::size_t i = 0; i < gpus.size(); i++) {
    if (i > 0) out += " / ";
    out += gpus[i].OSName;
  }
  return out;
}

}  // namespace

std::string Backend::PerformChecks() { return runChecks(false); }

std::string Backend::Mine() {
  // Refused before the checks, which would install and generate for nothing.
  if (std::string refusal = refusalWithoutKey(); !refusal.empty()) return refusal;
  // Claimed at once, so that two pages pressing start at once give one check.
  if (!claimCheck()) return "busy";
  const std::uint64_t stopsSeen = stops_.load();
  if (settings_.Get(setting::kStoppedByUser)) (void)settings_.Set(setting::kStoppedByUser, false);
  updateState([](nlohmann::json& s) { s["stoppedByUser"] = false; });
  std::string result = runChecks(true);
  if (result != "ok") {
    if (healsItself_) spawn([this, stopsSeen] { retryChecks(stopsSeen); });
    return result;
  }
  if (!startMining(stopsSeen)) {
    nlohmann::json state = GetState();
    if (state["phase"] == telemetry::PhaseName(telemetry::Phase::kFailed)) {
      if (healsItself_) spawn([this, stopsSeen] { retryChecks(stopsSeen); });
      return state["failureReason"].get<std::string>();
    }
    return "stopped";
  }
  return "ok";
}

void Backend::ResumeMining() {
  if (alreadyRunning_ || !settings_.Stored() || settings_.Get(setting::kStoppedByUser)) return;
  if (WalletInitialized() != 1) return;
  logging::Infof("Resuming mining");
  // The phase is taken before this returns, so that a page opening at once
  // sees the check instead of starting one of its own.
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (phase_ != telemetry::Phase::kIdle) return;
  }
  if (!claimCheck()) return;
  const std::uint64_t stopsSeen = stops_.load();
  spawn([this, stopsSeen] {
    if (runChecks(true) == "ok" && startMining(stopsSeen)) return;
    if (healsItself_) retryChecks(stopsSeen);
  });
}

void Backend::retryChecks(std::uint64_t stopsSeen) {
  std::uint64_t generation = 0;
  {
    // A later retry loop (after another failed start) replaces this one.
    std::lock_guard<std::mutex> lock(retryMu_);
    if (closing_) return;
    generation = ++checksRetries_;
  }
  retryWake_.notify_all();
  auto wait = retryFirst_;
  for (int tries = 1;; tries++) {
    const auto dueAt =
        std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + wait).time_since_epoch())
            .count();
    updateState([&](nlohmann::json& s) { s["checksRetry"] = {{"tries", tries - 1}, {"nextTry", dueAt}}; });
    logging::Warnf("Mining could not start; the checks run again in %0.1f s (try %d)",
                   std::chrono::duration<double>(wait).count(), tries);
    if (!waitForRetry(stopsSeen, generation, wait)) {
      logging::Infof("The checks are not run again: mining was stopped, or a later retry took over");
      return;
    }
    // Only the failure is retried: a page that started or stopped meanwhile decides.
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      if (phase_ != telemetry::Phase::kFailed) return;
    }
    if (!claimCheck()) return;
    logging::Infof("Running the checks again (try %d)", tries);
    if (runChecks(true) == "ok" && startMining(stopsSeen)) {
      logging::Infof("The checks passed on try %d; mining", tries);
      return;
    }
    logging::Warnf("Try %d of the checks failed: %s", tries, GetState()["failureReason"].get<std::string>());
    wait = std::min(wait * 2, retryLongest_);
  }
}

bool Backend::waitForRetry(std::uint64_t stopsSeen, std::uint64_t generation, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(retryMu_);
  const bool cancelled = retryWake_.wait_for(
      lock, wait, [&] { return closing_ || checksRetries_ != generation || stops_.load() != stopsSeen; });
  return !cancelled;
}

util::Status Backend::ensureDatafile() {
  DatafileQueues queues;
  util::Status result;
  std::thread worker([&] {
    const std::string path = util::DataPath("tesshash.dat");
    result = datafileForTest_ ? tesshash::EnsureDatafile(path, *datafileForTest_, &queues, &cancelChecks_)
                              : tesshash::EnsureTesshashDatafileWithProgress(path, &queues, &cancelChecks_);
    queues.Done();
  });
  while (true) {
    queues.WaitForAny();
    if (auto fraction = queues.progress.Take()) emit("tesshashProgress", *fraction * 100.0);
    if (auto fraction = queues.verifying.Take()) emit("tesshashVerifyProgress", *fraction * 100.0);
    if (queues.completion.Take()) break;
  }
  worker.join();
  return result;
}

std::string Backend::runChecks(bool startFollows) {
  // A second page (a second browser tab in web mode) may ask while a check
  // runs: it waits for that one instead of installing and generating beside it.
  std::lock_guard<std::mutex> checking(checksMu_);
  cancelChecks_.store(false);
  // The check replaces and reinstalls the miner programs; a run still using
  // them ends first, or its miners would lose their files and live on beside
  // the next run's.
  if (miningActive()) stopRun();
  changePhase(telemetry::Phase::kChecking, [](nlohmann::json& s) {
    s["checkStatus"] = nullptr;
    s["failureReason"] = "";
    s["failureKind"] = "";
    s["tesshashProgress"] = 0;
    s["tesshashVerifyProgress"] = nullptr;
    s["prerequisiteInstall"] = false;
  });
  auto fail = [this](const std::string& text) {
    // The log someone is asked to send says why, too.
    logging::Warnf("Checks failed: %s", text);
    // The state first: a page that learns of the failure learns its reason.
    changePhase(telemetry::Phase::kFailed, [&](nlohmann::json& s) {
      s["failureReason"] = text;
      s["failureKind"] = "checks";
    });
    emit("checkStatus", "Failed");
    return text;
  };

  emit("checkStatus", "rapidfail");
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!rapidFailures_.empty()) {
      // Which miners were given up, so that the user knows what to look for.
      std::string names;
      for (const auto& runner : rapidFailures_) {
        const std::string& name = runner->Binary().MainExecutableName;
        if (names.find(name) != std::string::npos) continue;
        names += (names.empty() ? "" : ", ") + name;
      }
      rapidFailures_.clear();
      lock.unlock();
      return fail(std::string(kRapidFailureMessage) + "\n\nGiven up: " + names);
    }
  }

  emit("checkStatus", "compatibility");
  if (auto status = CheckGPUCompatibility(); !status) {
    tracking::Track("PerformChecks", "CheckGPUCompatibilityError", status.error().text);
    return fail(status.error().text);
  }

  emit("checkStatus", "installing_miners");
  if (auto status = InstallMinerBinaries(); !status) {
    tracking::Track("PerformChecks", "InstallMinerBinariesError", status.error().text);
    return fail(status.error().text);
  }

  emit("checkStatus", "tesshash");
  if (auto result = ensureDatafile(); !result) {
    return fail("Failed to create or verify Tesshash data file: " + result.error().text);
  }

  miners::BinaryArguments args = GetArgs();
  for (const auto& runner : currentRunners()) {
    if (auto status = runner->Impl().Configure(args); !status) {
      std::string text = "Failure to configure " + runner->Binary().MainExecutableName + ": " + status.error().text;
      tracking::Track("PerformChecks", "ConfigureError", text);
      return fail(text);
    }
    if (runner->Impl().AvailableGPUs() == 0) return fail("Miner software reported no compatible GPUs");
  }
  tracking::Track("PerformChecks", "Success", "");
  if (!startFollows) changePhase(telemetry::Phase::kIdle);
  return "ok";
}

util::Status Backend::CheckGPUCompatibility() {
  std::vector<util::GPU> gpus = util::GetGPUs();
  std::string names = joinNames(gpus);
  int compatible = 0;
  for (const auto& gpu : gpus) compatible += gpu.Type != util::GPUTypeOther ? 1 : 0;
  tracking::Track("EnumerateGPUs", "Success", names);
  if (compatible == 0) {
    std::string text = "No compatible GPUs detected\n\nGPUs Found:\n" + names;
    // An empty list because nothing could be listed says so, and why.
    if (std::string problem = util::GPUListingProblem(); !problem.empty()) {
      text += (names.empty() ? "" : "\n") + std::string("The graphics adapter listing could not run: ") + problem;
    }
    return util::Fail(text);
  }
  return util::Ok();
}

util::Result<RunnerList> Backend::CreateMinerBinaries() {
  auto fetched = miners::FetchMinerBinaries();
  if (!fetched) {
    logging::Errorf("Could not read miners.json: %s\n", fetched.error().text);
    return util::Fail("Could not find compatible miner binaries\n\n" + fetched.error().text);
  }
  std::vector<miners::MinerBinary> catalogue = std::move(*fetched);
  std::vector<util::GPU> gpus = util::GetGPUs();
  bool testnet = settings_.Get(setting::kTestnet);
  RunnerList runners;
  for (const auto& entry : catalogue) {
    bool vendorPresent = false;
    for (const auto& gpu : gpus) vendorPresent = vendorPresent || gpu.Type == entry.GPUType;
    bool compatible = entry.Platform == platform::SystemName() && !gpus.empty() && !entry.ClosedSource &&
                      entry.Testnet == testnet && vendorPresent;
    if (!compatible) {
      logging::Debugf("Found incompatible binary [%s] for [%s/%d] (Closed source: %t)\n", entry.MainExecutableName,
                      entry.Platform, static_cast<int>(entry.GPUType), entry.ClosedSource);
      continue;
    }
    if (entry.MultiGPUMiner) {
      bool present = false;
      for (const auto& r : runners) present = present || r->Binary().MainExecutableName == entry.MainExecutableName;
      if (present) {
        logging::Debugf("Not adding already present multi-gpu binary [%s] again\n", entry.MainExecutableName);
        continue;
      }
    }
    logging::Debugf("Found compatible binary [%s] for [%s/%d] (Closed source: %t)\n", entry.MainExecutableName,
                    entry.Platform, static_cast<int>(entry.GPUType), entry.ClosedSource);
    auto runner = miners::NewBinaryRunner(entry, &signals_->prerequisiteInstall);
    if (!runner) return std::unexpected(runner.error());
    (*runner)->Debug = settings_.Get(setting::kDebugging);
    // The page shows which miner is downloading and how far it has come, a
    // few times a second at most.
    (*runner)->OnDownload = [this, miner = entry.MainExecutableName,
                             last = std::make_shared<std::chrono::steady_clock::time_point>()](
                                std::uint64_t received, std::uint64_t total) {
      auto now = std::chrono::steady_clock::now();
      bool finished = total > 0 && received >= total;
      if (!finished && now - *last < std::chrono::milliseconds(200)) return;
      *last = now;
      emit("minerDownload", nlohmann::json{{"miner", miner}, {"received", received}, {"total", total}});
    };
    if (runnerHook_) runnerHook_(**runner);
    runners.push_back(std::shared_ptr<miners::BinaryRunner>(std::move(*runner)));
  }
  if (runners.empty()) return util::Fail("Could not find compatible miner binaries");
  return runners;
}

util::Status Backend::InstallMinerBinaries() {
  auto created = CreateMinerBinaries();
  RunnerList runners = created ? *created : RunnerList{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    minerBinaries_ = runners;
  }
  if (!created) return std::unexpected(created.error());
  for (const auto& runner : runners) {
    if (auto status = runner->Install(); !status) return status;
  }
  return util::Ok();
}

}  // namespace backend
