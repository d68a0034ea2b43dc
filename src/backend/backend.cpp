#include "backend/backend.h"

#include <charconv>

#include "backend/notification_texts.h"
#include "backend/rig_monitor.h"
#include "backend/rig_state.h"
#include "backend/startup.h"
#include "logging/log.h"
#include "metrics/server.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "telemetry/history.h"
#include "telemetry/snapshot.h"
#include "util/util.h"

namespace backend {

Backend::Backend(bool alreadyRunning)
    : alreadyRunning_(alreadyRunning),
      rigState_(std::make_unique<RigState>([this](const auto& snapshot) { showSnapshot(snapshot); })),
      rigMonitor_(makeRigMonitor()) {
  state_ = {
      {"phase", telemetry::PhaseName(telemetry::Phase::kIdle)},
      {"stoppedByUser", false},
      {"checkStatus", nullptr},
      {"failureReason", ""},
      {"failureKind", ""},
      {"tesshashProgress", 0},
      {"tesshashVerifyProgress", nullptr},
      {"prerequisiteInstall", false},
      {"hashRate", ""},
      {"networkHashRate", ""},
      {"avgEarnings", ""},
      {"balance", "0.00000000"},
      {"balanceImmature", "0.00000000"},
      {"balancePendingPool", "0.00000000"},
      {"runningMiners", 0},
      {"stale", {{"balance", false}, {"balancePendingPool", false}, {"networkHashRate", false}}},
      {"lastSuccess", {{"walletBackend", nullptr}, {"pool", nullptr}}},
      {"rig", nullptr},
      // Web mode's retries: of each given-up miner {"tries", "last", "nextTry"},
      // and of failed checks {"tries", "nextTry"}, in seconds since 1970.
      {"minerRetries", nlohmann::json::object()},
      {"checksRetry", nullptr},
  };
  // The end-to-end tests shorten the back-off of the retries.
  if (auto env = platform::GetEnv("HRM_RETRY_BACKOFF_MS")) {
    long ms = 0;
    auto [end, ec] = std::from_chars(env->data(), env->data() + env->size(), ms);
    if (ec == std::errc() && end == env->data() + env->size() && ms > 0) {
      retryFirst_ = std::chrono::milliseconds(ms);
      retryLongest_ = retryFirst_ * 12;
    }
  }
}

util::Result<std::unique_ptr<Backend>> Backend::NewBackend(bool alreadyRunning) {
  std::unique_ptr<Backend> b(new Backend(alreadyRunning));
  if (alreadyRunning) return b;
  RemoveStaleTemporaryFiles(util::DataDirectory());
  auto settings = Settings::Open(util::DataPath("settings.db"));
  if (!settings) return std::unexpected(settings.error());
  b->settings_ = std::move(*settings);
  b->state_["stoppedByUser"] = b->settings_.Get(setting::kStoppedByUser);
  return b;
}

Backend::~Backend() {
  StopBackgroundTasksForTest();
}

void Backend::StopBackgroundTasksForTest() {
  cancelRetries(true);
  stopMetrics();
  stopRun();
  rigMonitor_->Stop();
  signals_->stopUpdate.Close();
  signals_->prerequisiteInstall.Close();
  // A task may start another one as it ends (the checks after a given-up
  // miner); go on until none is left.
  for (;;) {
    std::vector<Task> threads;
    {
      std::lock_guard<std::mutex> lock(threadsMu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) {
      if (t.thread.joinable()) t.thread.join();
    }
    stopRun();
  }
}

void Backend::spawn(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(threadsMu_);
  // Every mining run leaves four ended loops behind; joining them here keeps
  // their threads and stacks from piling up over a long session.
  std::erase_if(threads_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  threads_.push_back(Task{std::thread([task = std::move(task), done] {
                            logging::LoggedPass("Background task", task);
                            done->store(true);
                          }),
                          done});
}

namespace {

// The events whose latest payload the state keeps, under the same names. The
// figures' events are not among them: the state takes figures from the rig's
// snapshot alone.
bool partOfState(const std::string& event) {
  static const char* const kKept[] = {"checkStatus", "tesshashProgress", "tesshashVerifyProgress"};
  for (const char* kept : kKept) {
    if (event == kept) return true;
  }
  return false;
}

}  // namespace

void Backend::emit(const std::string& event, const nlohmann::json& payload) {
  shell::Runtime* runtime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime = runtime_;
  }
  if (runtime) runtime->Emit(event, payload);
  // The state changes even without a runtime, so GetState has the figure for a page that asks
  // later.
  if (partOfState(event)) {
    updateState([&](nlohmann::json& s) { s[event] = payload; });
  } else if (event == "prerequisiteInstall") {
    // The event carries "1" or "0" as text, while the state keeps a boolean.
    updateState([&](nlohmann::json& s) { s["prerequisiteInstall"] = payload == "1"; });
  }
}

void Backend::notify(const std::string& key, const std::map<std::string, std::string>& values) {
  shell::Runtime* runtime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime = runtime_;
  }
  if (!runtime) return;
  auto [title, body] = WordNotification(NotificationTexts(), notificationLanguage(), key, values);
  runtime->Notify(title, body);
}

void Backend::updateState(const std::function<void(nlohmann::json&)>& change) {
  shell::Runtime* runtime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime = runtime_;
  }
  // Changed and sent under one lock, so that pages receive the states in
  // the order they were made.
  telemetry::Phase phase;
  std::string failureKind, failureReason;
  std::uint64_t phaseChange = 0;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    nlohmann::json next = state_;
    const telemetry::Phase before = phase_;
    change(next);
    if (next == state_) return;
    const bool phaseChanged = phase_ != before || next["failureReason"] != state_["failureReason"];
    state_ = std::move(next);
    if (runtime) runtime->Emit("state", state_);
    if (!phaseChanged) return;
    phase = phase_;
    failureKind = state_["failureKind"].get<std::string>();
    failureReason = state_["failureReason"].get<std::string>();
    phaseChange = ++phaseChanges_;
  }
  // Told after the lock is let go, as the rig's state calls back into this;
  // the number keeps a later change from being overtaken by an earlier one.
  rigState_->PhaseChanged(phaseChange, phase, failureKind, failureReason);
}

bool Backend::changePhase(telemetry::Phase to, const std::function<void(nlohmann::json&)>& change) {
  bool reached = false;
  updateState([&](nlohmann::json& s) {
    const auto next = telemetry::NextPhase(phase_, to);
    if (!next) {
      logging::Warnf("The phase stays %s: it does not go to %s from there", telemetry::PhaseName(phase_),
                     telemetry::PhaseName(to));
      return;
    }
    phase_ = *next;
    s["phase"] = telemetry::PhaseName(phase_);
    if (change) change(s);
    reached = true;
  });
  return reached;
}

bool Backend::claimCheck() {
  using telemetry::Phase;
  std::uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (phase_ == Phase::kChecking || phase_ == Phase::kStarting || phase_ == Phase::kMining) return false;
    phase_ = Phase::kChecking;
    state_["phase"] = telemetry::PhaseName(phase_);
    claim = ++phaseChanges_;
  }
  rigState_->PhaseChanged(claim, Phase::kChecking, "", "");
  return true;
}

nlohmann::json Backend::GetState() {
  std::lock_guard<std::mutex> lock(stateMu_);
  return state_;
}

void Backend::ShellInit(shell::Runtime& runtime) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime_ = &runtime;
  }
  spawn([this] { PrerequisiteProxyLoop(); });
  spawn([this] { UpdateLoop(); });
  // A second copy shows only that the first runs; the rig is the first's.
  if (!alreadyRunning_) {
    startRigMonitor();
  }
}

void Backend::Close() {
  shell::Runtime* runtime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime = runtime_;
  }
  if (runtime) runtime->Close();
}

void Backend::PrerequisiteProxyLoop() {
  while (auto installing = signals_->prerequisiteInstall.Receive()) {
    logging::LoggedPass("Installer relay", [&] { emit("prerequisiteInstall", *installing ? "1" : "0"); });
  }
}

std::shared_ptr<wallet::Wallet> Backend::currentWallet() {
  std::lock_guard<std::mutex> lock(mu_);
  // The copied pointer keeps the wallet alive for the caller even if wal_ is replaced meanwhile.
  return wal_;
}

std::shared_ptr<pools::Pool> Backend::currentPool() {
  std::lock_guard<std::mutex> lock(mu_);
  return pool_;
}

RunnerList Backend::currentRunners() {
  std::lock_guard<std::mutex> lock(mu_);
  return minerBinaries_;
}

RunnerList Backend::MinerBinariesForTest() { return currentRunners(); }

}  // namespace backend
