#pragma once

// The miner programs this machine runs: the catalogue that names them, one
// BinaryRunner per chosen program (installation and supervision of its
// process) and the adapter interface that knows each program's arguments and
// output.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telemetry/rig.h"
#include "util/gpus.h"
#include "util/http.h"
#include "util/channel.h"
#include "util/result.h"

namespace platform {
class Process;
}

namespace miners {

// One catalogue entry.
struct MinerBinary {
  std::string Platform;
  std::string GpuPlatformString;
  std::string Url;
  std::vector<std::string> Prerequisites;
  std::string Hash;
  std::string MainExecutableName;
  bool ClosedSource = false;
  bool Testnet = false;
  bool MultiGPUMiner = false;
  bool EnableIntegrated = false;
  util::GPUType GPUType = util::GPUTypeOther;
};

// What a miner is started with.
struct BinaryArguments {
  std::string StratumUrl;
  std::string StratumUsername;
  std::string StratumPassword;
  bool EnableIntegrated = false;
};

// Drives one kind of miner program. ParseOutput runs on the output pump of
// the program's process while HashRate runs on another thread.
class MinerImpl {
 public:
  virtual ~MinerImpl() = default;
  // Runs the program in its listing mode; how many adapters it would mine on.
  virtual std::int8_t AvailableGPUs() = 0;
  // Prepares configuration files before a run; may do nothing.
  virtual util::Status Configure(const BinaryArguments& args) = 0;
  virtual std::vector<std::string> ConstructCommandlineArgs(const BinaryArguments& args) = 0;
  // Sum of the latest per-adapter rates, hashes per second.
  virtual std::uint64_t HashRate() = 0;
  // One line of the program's merged standard output and error.
  virtual void ParseOutput(std::string_view line) = 0;
  // Per-device rates and share counts read so far, for the rig view.
  virtual telemetry::MinerFigures Figures() { return {}; }
};

enum RunningState : int {
  RunningStateRunning = 0,
  RunningStateRestarted = 1,
  RunningStateRapidFail = 2,
  RunningStateHeld = 3,  // kept stopped on request (too hot); it starts again once released
};

class BinaryRunner;

// One launched child. Its output reaches the adapter's ParseOutput on a task
// of its own; a second task reaps it.
class MinerProcess {
 public:
  ~MinerProcess();
  MinerProcess(const MinerProcess&) = delete;
  MinerProcess& operator=(const MinerProcess&) = delete;

  // Blocks until the process has exited and its last output line has been
  // parsed; the exit status (128 + signal number when it was killed).
  // Any thread may call it, any number of times.
  int Wait();
  // Waits at most `limit`; nullopt when the process is still running.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  // Forced termination of the process and everything it started.
  void Kill();
  int Pid() const;
  bool Finished();

 private:
  friend class BinaryRunner;
  MinerProcess(std::unique_ptr<platform::Process> process, MinerImpl& impl, std::string logPrefix,
               std::function<void()> onExit);
  void pump();
  void reap();

  std::unique_ptr<platform::Process> process_;
  MinerImpl& impl_;
  std::string logPrefix_;
  std::function<void()> onExit_;
  std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;  // guarded by mu_
  int status_ = -1;        // guarded by mu_
  std::thread pump_;
  std::thread reaper_;
};

// Makes the adapter of a runner; it keeps the reference for its lifetime.
using ImplFactory = std::function<std::unique_ptr<MinerImpl>(BinaryRunner&)>;

// One miner program on this machine, owned by the backend through a
// pointer that never moves: the adapter and the process tasks point back at it.
class BinaryRunner {
 public:
  // `prerequisiteInstall` may be null when no entry needs a prerequisite.
  BinaryRunner(MinerBinary binary, util::Channel* prerequisiteInstall, const ImplFactory& makeImpl,
               std::string dataDirectory);
  // Ends every child it started and waits for their tasks.
  ~BinaryRunner();
  BinaryRunner(const BinaryRunner&) = delete;
  BinaryRunner& operator=(const BinaryRunner&) = delete;

  const MinerBinary& Binary() const { return binary_; }
  MinerImpl& Impl() { return *impl_; }
  // When true the adapter logs every output line at debug level.
  std::atomic<bool> Debug{false};

  // ---- Installation ----
  // Hears how far a download of the archive has come; set before Install.
  util::DownloadProgress OnDownload;
  // Prerequisites, then the archive checked (downloaded when missing or
  // wrong), then a fresh unpack directory.
  util::Status Install();
  util::Status ensureAvailable();
  util::Status download();
  util::Status unpack();
  std::string downloadPath() const;
  std::string unpackDir() const;
  // The list of the files the last unpack wrote, beside the unpack directory.
  std::string unpackManifestPath() const;
  // Full path of the executable in the unpack directory, or empty text.
  std::string findExecutable() const;
  // "[Miner <platform>/<gpu type>]"
  std::string logPrefix() const;

  // ---- Supervision ----
  util::Status Start(const BinaryArguments& args);
  RunningState CheckRunning();
  util::Status restart();
  // Kills every child it started (each with its process group) and returns
  // once they have ended; always succeeds.
  util::Status Stop();
  // For a stop that cannot wait for a start to finish: kills every child
  // now, without waiting, and refuses further launches until the next Start.
  // A listing run it ends fails, so the start it belongs to gives up.
  void Interrupt();
  void WaitUntilStopped();
  bool IsRunning() const { return running_.load(); }

  // ---- Requests of the temperature guard and the watchdog ----
  // CheckRunning carries them out on the monitor's thread, which alone starts
  // and restarts the process.
  // While held the miner is kept stopped; once released it starts again, and
  // that start is not counted as a rapid failure.
  void SetHeld(bool held) { held_.store(held); }
  // The same for the pause while the computer is in use, kept apart so that
  // the guard and the pause do not release each other's hold.
  void SetPaused(bool paused) { paused_.store(paused); }
  bool Held() const { return held_.load() || paused_.load(); }
  bool HeldForHeat() const { return held_.load(); }
  bool PausedForUse() const { return paused_.load(); }
  // Ends the running process and starts it anew (it prints no hash rate).
  void RequestRestart() { restartRequested_.store(true); }
  // Ends the process and gives the miner up, as one that keeps failing.
  void RequestGiveUp() { giveUpRequested_.store(true); }
  // Restarts made by CheckRunning since the last Start, for an ended
  // program or on request; the start after a hold is none.
  int Restarts() const { return restarts_.load(); }
  std::uint64_t HashRate() { return impl_->HashRate(); }

  // ---- For adapters ----
  // Starts the executable with `args`, each passed as one argument, in the
  // directory that holds it; its output goes to the adapter's ParseOutput.
  // A supervised launch sets IsRunning until the process exits. The handle
  // lets an unsupervised caller wait for or end its run.
  util::Result<std::shared_ptr<MinerProcess>> launch(const std::vector<std::string>& args, bool supervised);
  // An unsupervised run to its end; the exit status once every output line
  // has been parsed.
  util::Result<int> RunToExit(const std::vector<std::string>& args);
  // The directory that holds the executable (empty when there is none).
  std::string ExecutableDirectory() const;
  // The program's data directory and a file inside it.
  const std::string& DataDirectory() const { return dataDirectory_; }
  std::string DataPath(const std::string& name) const;
  // A file of the data directory as the program's command line or its
  // configuration names it: a path the program, started in its own
  // directory, can open even when it reads its arguments in the system's
  // legacy code page.
  std::string ArgumentPath(const std::string& name) const;

  // ---- Tests ----
  struct Timing {
    std::chrono::milliseconds rapidFailWindow{10000};  // a stop sooner after a start is rapid
    std::chrono::milliseconds stopPoll{1000};          // WaitUntilStopped's look interval
    std::chrono::milliseconds unpackPause{1000};       // lets a killed miner let go of its files
    // A download slower than downloadMinRate bytes a second for this long fails.
    std::chrono::seconds downloadStall{60};
    std::uint64_t downloadMinRate = 1024;
    // Miner archives are tens of megabytes; a larger body is cut off.
    std::uint64_t downloadMaxBytes = 512ull << 20;
    // An archive that unpacks to more is refused.
    std::uint64_t unpackMaxBytes = 2ull << 30;
    // A listing or configuration run that takes longer is ended and fails.
    std::chrono::milliseconds listingLimit{120000};
  };
  void SetTimingForTest(const Timing& timing) { timing_ = timing; }
  int RapidFailsForTest() const { return rapidFails_; }

 private:
  MinerBinary binary_;
  std::unique_ptr<MinerImpl> impl_;
  util::Channel* prerequisiteInstall_;
  std::string dataDirectory_;

  std::mutex cmdMu_;
  std::shared_ptr<MinerProcess> cmd_;                    // guarded by cmdMu_
  std::vector<std::shared_ptr<MinerProcess>> children_;  // guarded by cmdMu_; reaped ones are dropped
  bool interrupted_ = false;                             // guarded by cmdMu_; set by Interrupt until Start
  std::atomic<bool> running_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> restartRequested_{false};
  std::atomic<bool> giveUpRequested_{false};
  std::atomic<int> restarts_{0};

  // The rapid-failure window is measured on a clock that a change of the
  // system time does not move.
  using Clock = std::chrono::steady_clock;
  // Touched by Start before monitoring begins, then only by the monitor.
  std::optional<Clock::time_point> lastStarted_;  // unset until the first start
  int rapidFails_ = 0;
  bool resumeAfterHold_ = false;  // the next start ends a hold: no restart
  BinaryArguments usedArgs_;

  Timing timing_;
  std::uint64_t supervisedLaunch_ = 0;  // guarded by cmdMu_; which launch may clear running_
};

// The catalogue from its endpoint, in document order, or why it could not be
// read, in words for the user (the server's error, a redirect, a document
// that is no catalogue).
util::Result<std::vector<MinerBinary>> FetchMinerBinaries();
// The same, empty on any failure (which is logged).
std::vector<MinerBinary> GetMinerBinaries();
// The catalogue document read into entries; anything but an array gives an
// empty list, and an element that is no object ends the list before it.
std::vector<MinerBinary> ParseMinerBinaries(const nlohmann::json& document);

// The adapter for an executable name by its beginning, or null when none fits.
ImplFactory ImplFactoryFor(const std::string& mainExecutableName);

// A runner for the entry with the adapter its executable name selects, over
// the program's data directory.
util::Result<std::unique_ptr<BinaryRunner>> NewBinaryRunner(const MinerBinary& binary,
                                                             util::Channel* prerequisiteInstall);

}  // namespace miners
