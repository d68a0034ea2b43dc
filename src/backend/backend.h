#pragma once

// The one backend object: everything the page can do is an operation of
// Backend, and the backend reports progress to the page through named events.
//
// Its parts, each with its own lock:
// - the rig's state (rig_state.h): every figure of the rig, one immutable
//   snapshot per change; its lock is taken last of all but the board's.
// - the rig monitor (rig_monitor.h): the sensors, the guard, the watchdog,
//   the history and the pause for use, on two threads of its own; it holds
//   no lock while it asks this object or reports to the rig's state.
// - mining control, still here (mining.cpp, checks.cpp): the checks, starts
//   and stops, and the four loops of a run on threads of spawn's.
// Lock order: checksMu_ before miningMu_ before mu_; sweepMu_ before mu_;
// stateMu_ is held while the state goes out as the "state" event and is
// never held while the rig's state or the rig monitor is called.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <thread>
#include <functional>
#include <map>
#include <chrono>
#include <optional>
#include <condition_variable>

#include "backend/settings_table.h"
#include "telemetry/phase.h"
#include "util/channel.h"
#include "util/result.h"

namespace shell {
class Runtime;
class Shell;
}  // namespace shell
namespace kvstore {
class Store;
}
namespace wallet {
class Wallet;
}
namespace miners {
class BinaryRunner;
struct BinaryArguments;
}  // namespace miners
namespace pools {
class Pool;
}
namespace bitcoin {
struct Transaction;
}
namespace telemetry {
class Board;
class History;
struct GuardSettings;
}  // namespace telemetry
namespace tesshash {
struct DatafileKind;
}
namespace metrics {
class Server;
}  // namespace metrics
namespace telemetry {
struct Snapshot;
}

namespace backend {
class RigMonitor;
class RigState;
}

namespace backend {

struct PoolChoice {
  int ID = 0;
  std::string Name;  // with the fee, in English
  // The parts of Name, for a page that words the fee in the user's language.
  std::string PoolName;
  double Fee = 0;  // percent
};

struct PrepareResult {
  std::string FormattedAmount;  // what arrives at the destination
  int NumberOfTransactions = 0;
  std::string Destination;   // the address it was prepared for, as given
  std::string FormattedFee;  // what the network is paid, "0.00010000 TSL"
  std::uint64_t Sequence = 0;  // tells this preparation from every other
  // What the sweep leaves in the wallet, and in how many outputs: those worth
  // less than the fee of sending them.
  std::string LeftOutAmount;
  int LeftOutCount = 0;
};

// The metrics endpoint as the Settings screen shows it.
struct MetricsState {
  bool Enabled = false;
  std::string Address;  // where it listens, or would
  std::string Token;    // the bearer token scrapes from elsewhere must send
  bool TokenRequired = false;
  bool Listening = false;
  std::string Error;  // why it does not listen, when it should
};

using RunnerList = std::vector<std::shared_ptr<miners::BinaryRunner>>;

// A hash rate as the mining screen shows it: "%0.2f" and kH/s, MH/s, GH/s or TH/s.
std::string FormatHashRate(std::uint64_t hashesPerSecond);

// What the checks and the mining run need from outside the backend, so that
// tests can shorten waits. The defaults are the program's.
struct Timing {
  std::chrono::milliseconds monitorInterval{1000};
  std::chrono::milliseconds hashInterval{1000};
  std::chrono::milliseconds balanceInterval{300000};
  std::chrono::milliseconds runningBusyInterval{10000};
  std::chrono::milliseconds runningIdleInterval{1000};
  std::chrono::milliseconds updateInterval{15000};
  // The rig view's sampling: one pass, nvidia-smi's shortest interval, and
  // how long a miner may print no hash rate before the watchdog restarts it
  // (HRM_WATCHDOG_SILENCE_MS shortens it for the end-to-end tests).
  std::chrono::milliseconds rigInterval{2000};
  std::chrono::milliseconds nvidiaSmiInterval{5000};
  std::chrono::milliseconds watchdogSilence{std::chrono::minutes(5)};
  // How long after its last rate line a miner counts as silent (at most the silence).
  std::chrono::milliseconds watchdogQuiet{std::chrono::minutes(1)};
  // One point of the hash-rate history each.
  std::chrono::milliseconds historyInterval{std::chrono::minutes(1)};
};

class Backend {
 public:
  // Opens the settings store unless another copy of the program runs, in
  // which case every setting reads as its default and nothing is written.
  static util::Result<std::unique_ptr<Backend>> NewBackend(bool alreadyRunning);
  ~Backend();

  // ---- lifecycle ------------------------------------------------------------
  // The window's start hook: keeps the runtime and starts the installer
  // relay and the update loop.
  void ShellInit(shell::Runtime& runtime);
  void Close();
  bool AlreadyRunning() const { return alreadyRunning_; }
  // The instance lock's file or name, shown when another copy holds it.
  std::string InstanceLock() const { return instanceLock_; }
  void SetInstanceLockName(std::string where) { instanceLock_ = std::move(where); }
  void PrerequisiteProxyLoop();
  // Makes every operation callable by the page under its own name.
  using Binder = std::function<void(const std::string& name,
                                    std::function<nlohmann::json(const nlohmann::json& args)> handler)>;
  void Bind(const Binder& bind);
  // In web mode the operations that open an address hand it to the page.
  void SetLinksOpenInPage(bool inPage) { linksInPage_ = inPage; }
  // In web mode, a headless rig's, nobody may be there to press Retry: a
  // given-up miner is tried again while the others mine on, and failed checks
  // are run again, each after a back-off (10 min, doubling up to 2 h;
  // HRM_RETRY_BACKOFF_MS sets the first, the longest is twelve of it). In the
  // window a give-up ends the run and the checks say why. Set before Bind.
  void SetHealsItself(bool heals) { healsItself_ = heals; }
  // Ends the background tasks that would otherwise run until the process
  // ends (tests make several backends in one process).
  void StopBackgroundTasksForTest();

  // ---- settings -------------------------------------------------------------
  // Every setting as the table reads it; for tests and the command line.
  const Settings& StoredSettings() const { return settings_; }

  // The setters the page calls answer "" once the value is stored, or the
  // reason it could not be, which the page shows.
  int GetPool();
  void ResetPool();
  std::string SetPool(int id);
  std::vector<PoolChoice> GetPools();
  std::string GetPoolName();
  std::string GetPoolFee();
  void PayoutInformation();
  bool GetTestnet() const;
  std::string SetTestnet(bool value);
  bool GetDebugging() const;
  std::string SetDebugging(bool value);
  bool GetEnableIntegrated() const;
  std::string SetEnableIntegrated(bool value);
  bool GetClosedSource() const { return false; }
  std::string SetClosedSource(bool value);
  bool GetSkipTesshashExtendedVerify() const { return false; }
  std::string SetSkipTesshashExtendedVerify(bool value);
  std::string GetVersion() const;
  // The page's fixed port in web mode from the next start on; 0 for any
  // free one. Other values are not stored. The setter answers why it could
  // not store the value, or empty text.
  int GetPagePort() const;
  std::string SetPagePort(int port);
  // The rig's name: the stored one, else the host name. "" once stored, or
  // why it could not be; an empty name goes back to the host name.
  std::string GetRigName() const;
  std::string SetRigName(const std::string& name);

  // ---- wallet ---------------------------------------------------------------
  std::string Address() const;
  int WalletInitialized();
  // A key file is there but unusable; the welcome screen says so before a
  // new wallet replaces it (the old file is kept aside).
  bool KeyFileDamaged() const;
  bool InitWallet(const std::string& password);
  // Builds the sweep; "" or a message key. A preparation that finishes after
  // a later one has finished is dropped ("sweep_superseded"): it never
  // replaces the later one.
  std::string PrepareSweep(const std::string& destination);
  // Signs and sends the pending sweep, only if it is the one prepared for
  // `destination` with `sequence` (what the page showed the user); otherwise
  // nothing is sent and the answer is "sweep_changed".
  // While one send runs, another is refused and so is a preparation
  // ("send_in_progress"): no page is shown coins that are already leaving.
  std::vector<std::string> SendSweep(const std::string& password, const std::string& destination,
                                     std::uint64_t sequence);
  // A send is running; every page hears its start and end as the event
  // "sendInProgress" (true, then false).
  bool SendInProgress() const;
  // Opens the transaction's page on the active network's block explorer;
  // anything but 64 hexadecimal digits opens nothing.
  void ShowTx(const std::string& id);

  // ---- tracking, links ------------------------------------------------------
  void EnableTracking();
  void DisableTracking();
  std::string TrackingEnabled() const;
  void ReportIssue();
  // Where debug.log is, for a user asked to look into it: in the window the
  // folder opens in the file manager and the answer is ""; in web mode,
  // where the browser may be on another machine, the answer is the log's
  // path, for the page to show.
  std::string OpenLogFolder();

  // ---- checks ---------------------------------------------------------------
  std::string PerformChecks();
  util::Status CheckGPUCompatibility();
  util::Result<RunnerList> CreateMinerBinaries();
  util::Status InstallMinerBinaries();
  miners::BinaryArguments GetArgs();

  // ---- mining ---------------------------------------------------------------
  bool StartMining();
  // The user's stop: remembered, so that a restart of the program does not
  // resume mining by itself.
  bool StopMining();
  // The page's stop before it runs the checks again (after a change of
  // settings): it ends the run as StopMining does, but it is not the user's
  // stop, so a program closed before the checks still resumes on its next
  // start.
  bool StopMiningForChecks();
  // The checks and, when they pass, the start: what the page's start of
  // mining runs. "ok", the failure's text, or "busy" while a check, a start
  // or a run is already under way (the page follows the state instead).
  std::string Mine();
  // The program's own start of mining in a headless start: when a wallet
  // exists and the user had not stopped mining.
  void ResumeMining();
  // The stop at the end of the program, which is not the user's.
  void StopMiningForShutdown();
  // Everything a page shows: the phase ("idle", "checking", "starting",
  // "mining", "failed"), whether the user stopped mining, the check's step,
  // progress and failure, and the latest figures. Sent whole as the event
  // "state" on every change, so every open page shows the same.
  nlohmann::json GetState();
  void RefreshBalance();
  void RefreshHashrate();
  void RefreshRunningState();

  // ---- rig view -------------------------------------------------------------
  // The rig's latest snapshot, renewed on every change; any thread may read it.
  std::shared_ptr<const telemetry::Board> Telemetry() const;
  // The last 24 hours of hash rates, one point a minute.
  nlohmann::json GetRigHistory();
  // {"enabled", "limit", "resume"} in °C.
  nlohmann::json GetTemperatureGuard();
  // "" when stored, else the message key that says what is wrong.
  std::string SetTemperatureGuard(bool enabled, int limitC, int resumeC);
  // {"supported", "enabled", "minutes"}: whether the system tells when the
  // computer is in use, and the pause of mining while it is.
  nlohmann::json GetIdlePause();
  std::string SetIdlePause(bool enabled, int minutes);

  // ---- update notifier, autostart -------------------------------------------
  bool UpdateAvailable();
  std::vector<std::string> VersionDetails();
  void OpenDownloadUrl(const std::string& address);
  void UpdateLoop();
  bool GetAutoStart();
  void SetAutoStart(bool on);
  // Whether the login autostart is this copy's to show and change: not in a
  // demo, whose program must not replace the user's own registration.
  bool AutoStartAvailable() const { return autoStartAvailable_; }
  void SetAutoStartAvailable(bool available) { autoStartAvailable_ = available; }

  // ---- language -------------------------------------------------------------
  // The page's language: the user's choice when one is stored, otherwise the
  // one that best fits the system's locale.
  std::string GetLocale();
  // The stored choice, "" when the system's locale decides.
  std::string GetLanguage() const;
  // Stores a supported language code, or "" to follow the system again;
  // anything else is ignored. "" once stored, or why it could not be.
  std::string SetLanguage(const std::string& code);

  // ---- metrics endpoint -----------------------------------------------------
  // Serves metrics when the setting says so, or for this run at `address`
  // (the stored address when empty) when the command line asked for it.
  // Why it could not listen, when it should (Settings shows it as well).
  base::Status StartMetrics(const std::optional<std::string>& address);
  MetricsState GetMetrics();
  // Stores the choice and starts or stops the listener; "" or why not.
  std::string SetMetrics(bool enabled, const std::string& address);

  // ---- for tests ------------------------------------------------------------
  void SetTimingForTest(Timing timing) { timing_ = timing; }
  // The data file the checks make sure of, in place of the production one
  // (a small one generates in moments).
  void SetDatafileForTest(std::shared_ptr<const tesshash::DatafileKind> kind) { datafileForTest_ = std::move(kind); }
  // Applied to every runner CreateMinerBinaries makes, before it is installed.
  void SetRunnerHookForTest(std::function<void(miners::BinaryRunner&)> hook) { runnerHook_ = std::move(hook); }
  // How long the user has not touched the computer, in place of the
  // system's answer; set before ShellInit.
  using IdleSource = std::function<std::optional<std::chrono::milliseconds>()>;
  void SetIdleSourceForTest(IdleSource source) { idleSource_ = std::move(source); }
  RunnerList MinerBinariesForTest();
  // Ends a running data-file generation (shutdown during the checks).
  void CancelChecks() { cancelChecks_.store(true); }

 private:
  explicit Backend(bool alreadyRunning);
  void emit(const std::string& event, const nlohmann::json& payload);
  // A desktop notification in window mode, in the page's language: `key`
  // names its texts in the "notification" group of the message sets, and
  // `values` fill their {placeholders}.
  void notify(const std::string& key, const std::map<std::string, std::string>& values = {});
  // The language of notifications: the stored choice, else the system's
  // locale matched once a run, without logging at every notification.
  std::string notificationLanguage();
  std::shared_ptr<wallet::Wallet> currentWallet();
  std::shared_ptr<pools::Pool> currentPool();
  RunnerList currentRunners();
  bool miningActive();  // a mining run has started and not been stopped

  std::string metricsAddress() const;
  util::Result<std::string> metricsToken();  // made and stored on first use
  util::Status serveMetrics(const std::string& address);
  void stopMetrics();
  // Puts the figures of a new snapshot of the rig into the page's state.
  void showSnapshot(const std::shared_ptr<const telemetry::Snapshot>& snapshot);

  struct Run;  // one mining run's stop signals
  std::shared_ptr<Run> currentRun();
  bool startMining(std::uint64_t stopsSeen);
  // Why mining may not start now (logged), or empty text when it may: without
  // a key the pools would be given the empty key's address, whose payouts
  // nobody can ever spend.
  std::string refusalWithoutKey() const;
  // The key file holds a public key, and it is the one the settings store
  // recorded for this wallet (a wallet made before the record is taken on
  // trust until its first send proves it). Half of the single-bit faults of
  // a public key still give a point of the curve: only the record tells
  // them from the wallet's own key.
  bool keyUsable() const;
  // The settings store's record of the key file's public key differs from it.
  bool keyDiffersFromRecord() const;
  // Records the public key now in the key file as the wallet's own.
  void recordKey();
  void stopRun();        // ends the active run, if any, and every miner process
  void interruptRunners();  // kills every miner process now, without waiting for a start
  void stopRunLocked();  // the same with miningMu_ held
  std::string runChecks(bool startFollows);
  // The checks' data-file step: made or verified, its progress sent as events.
  util::Status ensureDatafile();
  void balancePass();
  // Applies `change` to the state and sends it to the pages if it changed.
  void updateState(const std::function<void(nlohmann::json&)>& change);
  // Moves the phase to `to` as NextPhase allows, with `change` made to the
  // state beside it; a refused change is logged and changes nothing.
  // Answers whether the phase is `to` afterwards.
  bool changePhase(telemetry::Phase to, const std::function<void(nlohmann::json&)>& change = {});
  // Claims the check for a start of mining, under stateMu_, when no check,
  // start or run goes on; false when one does.
  bool claimCheck();
  // Ends the run for StopMining and StopMiningForChecks.
  void stopMining();
  void failureMonitor(std::shared_ptr<Run> run);
  // Web mode's healing of a run: a given-up miner is put aside for a retry
  // after its back-off; the due retries are made, and those that start are
  // added to `kept`. Called by the failure monitor during its pass.
  void putAsideForRetry(Run& run, const std::shared_ptr<miners::BinaryRunner>& runner);
  bool retryDueMiners(Run& run, RunnerList& kept);  // true when a try was made
  void showMinerRetries(const Run& run);
  // Web mode: the checks (and the start after them) failed; runs them again
  // after each back-off until they pass, the user stops mining, a later
  // retry takes over or the program ends.
  void retryChecks(std::uint64_t stopsSeen);
  // Waits `wait`; false when the retry `generation` is no longer wanted.
  bool waitForRetry(std::uint64_t stopsSeen, std::uint64_t generation, std::chrono::milliseconds wait);
  // Ends every wait for a retry that a stop or the program's end cancels.
  void cancelRetries(bool closing);
  void hashRateLoop(std::shared_ptr<Run> run);
  void balanceLoop(std::shared_ptr<Run> run);
  void runningStateLoop(std::shared_ptr<Run> run);
  // The rig monitor, its sources bound to this backend; started by ShellInit.
  std::unique_ptr<RigMonitor> makeRigMonitor();
  void startRigMonitor();
  // The guard's settings as stored, a pair too close read as the defaults.
  telemetry::GuardSettings guardSettings();
  std::optional<std::chrono::milliseconds> userIdleTime();
  IdleSource idleSource_;  // null: the system's; set before the loops start

  // Guards the fields below that are replaced while other threads read them.
  mutable std::mutex mu_;
  shell::Runtime* runtime_ = nullptr;                       // guarded by mu_
  std::string systemLanguage_;                              // guarded by mu_; "" until first matched
  std::shared_ptr<wallet::Wallet> wal_;                     // guarded by mu_
  Settings settings_;                                       // set once by NewBackend
  // The sweep's own lock, taken before mu_ when both are held: the pending
  // sweep and the order of preparations.
  std::mutex sweepMu_;
  struct PendingSweep;
  std::shared_ptr<const PendingSweep> pendingSweep_;        // guarded by sweepMu_
  std::uint64_t preparationsStarted_ = 0;                   // guarded by sweepMu_
  std::uint64_t latestPreparationFinished_ = 0;             // guarded by sweepMu_
  RunnerList minerBinaries_;                                // guarded by mu_
  RunnerList rapidFailures_;                                // guarded by mu_
  std::shared_ptr<pools::Pool> pool_;                       // guarded by mu_
  std::shared_ptr<Run> run_;                                // guarded by mu_: the active mining run

  // The signal channels. Background tasks hold them by shared pointer, so a
  // refresh request handed to a detached task cannot outlive them.
  struct Signals {
    util::Channel stopUpdate;
    util::Channel prerequisiteInstall;
  };
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set when the task has returned
  };
  std::mutex threadsMu_;
  std::vector<Task> threads_;  // guarded by threadsMu_: ended ones joined by spawn, the rest when the backend goes
  void spawn(std::function<void()> task);

  const bool alreadyRunning_;
  bool linksInPage_ = false;  // set before Bind
  bool healsItself_ = false;  // set before Bind
  // The first back-off before a retry and the longest; set by the constructor.
  std::chrono::milliseconds retryFirst_{std::chrono::minutes(10)};
  std::chrono::milliseconds retryLongest_{std::chrono::hours(2)};
  // The waits of the checks' retries; a leaf, nothing is called under it.
  std::mutex retryMu_;
  std::condition_variable retryWake_;
  bool closing_ = false;                 // guarded by retryMu_: the program ends
  std::uint64_t checksRetries_ = 0;      // guarded by retryMu_: the generation of the checks' retry loop
  std::string instanceLock_;  // set before Bind
  bool autoStartAvailable_ = true;  // set before Bind
  Timing timing_;
  std::shared_ptr<const tesshash::DatafileKind> datafileForTest_;  // set before use
  std::function<void(miners::BinaryRunner&)> runnerHook_;          // set before use
  std::atomic<bool> cancelChecks_{false};
  // The one keeper of the rig's figures; thread-safe. Made by the
  // constructor, ended last: its listener writes the page's state.
  std::unique_ptr<RigState> rigState_;
  // Watches the rig on two threads of its own; made by the constructor after
  // rigState_, which it reports to, and stopped before anything it reads goes.
  std::unique_ptr<RigMonitor> rigMonitor_;
  std::mutex metricsTokenMu_;              // one token made, however many ask at once
  std::mutex metricsMu_;                   // one listener start or stop at a time
  std::unique_ptr<metrics::Server> metricsServer_;  // guarded by metricsMu_; its scrapes read rigState_'s board
  std::string metricsBound_;               // guarded by metricsMu_: the address it listens on
  std::string metricsError_;               // guarded by metricsMu_
  std::mutex sendMu_;    // one sweep send at a time
  std::atomic<bool> sendInProgress_{false};  // set while sendMu_ is held by a send
  std::mutex createWalletMu_;  // one wallet creation at a time
  std::mutex checksMu_;  // one check at a time
  // Starts and stops of mining take turns under it; held across the process
  // starts and kills, so never taken while holding mu_.
  std::mutex miningMu_;
  std::atomic<std::uint64_t> stops_{0};  // stops asked for so far; a start gives up when it moves
  std::atomic<bool> idleBalanceFetch_{false};
  std::mutex stateMu_;
  nlohmann::json state_;  // guarded by stateMu_
  std::uint64_t shownSnapshot_ = 0;  // guarded by stateMu_: the sequence of the snapshot state_ shows
  std::uint64_t phaseChanges_ = 0;   // guarded by stateMu_: changes of state_'s phase so far
  telemetry::Phase phase_ = telemetry::Phase::kIdle;  // guarded by stateMu_; state_["phase"] is its name
};

}  // namespace backend
