// Tessle Hearth Miner: the entry point and the program's lifecycle.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "backend/backend.h"
#include "backend/commandline.h"
#include "backend/fault.h"
#include "backend/startup.h"
#include "logging/log.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "tracking/matomo.h"
#include "util/endpoints.h"
#include "util/util.h"

namespace {

int gLogFd = -1;
std::unique_ptr<platform::InstanceLock> gLock;

// Why the log could not be opened ("PATH: reason"), or empty.
std::string openLog() {
  const std::string path = util::DataPath("debug.log");
  gLogFd = platform::OpenFile(path, O_RDWR | O_CREAT | O_APPEND);
  if (gLogFd < 0) return path + ": " + std::strerror(errno);
  logging::SetLogFile(gLogFd);
  // A rig that runs for months keeps its log to a few files of this size.
  logging::RotateLogFile(path, 10u << 20, 3);
  return "";
}

void closeLog() {
  logging::CloseLogFile();
  gLogFd = -1;
}

void releaseLock() {
  if (gLock) {
    gLock->Release();
    gLock.reset();
  }
}

void prepareDataDirectory() {
  std::string dir = util::DataDirectory();
  std::error_code ec;
  if (!std::filesystem::exists(platform::PathFromUtf8(dir), ec) && !ec) logging::Infof("Creating data directory");
  // Every folder made here, the missing parents too, is the owner's alone;
  // so is one that was there already (an older install, a restored backup):
  // it holds the key file, the settings with the metrics token and the log.
  if (auto made = platform::CreatePrivateDirectories(dir); !made) logging::Errorf("%s", made.error().text);
}

}  // namespace

int main(int argc, char** argv) {
  // Help, option errors and the page's address show in the console the
  // program was started from.
  platform::AttachParentConsole();
  // The process holds the wallet's password while it signs: no dump of its
  // memory, and nothing it writes is for other users to read.
  platform::KeepProcessPrivate();
  platform::MakeNewFilesPrivate();
  // A closed console or a vanished peer must not end the program.
  platform::IgnoreBrokenPipe();

  const std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
  std::vector<const char*> argumentTexts;
  for (const auto& argument : arguments) argumentTexts.push_back(argument.c_str());
  auto options = backend::ParseCommandLine(std::span<const char* const>(argumentTexts));
  if (!options || options->help) {
    if (!options) platform::WriteStandardStream(true, "tessle-hrm: " + options.error().text + "\n");
    platform::WriteStandardStream(!options, backend::Usage());
    return options ? 0 : 2;
  }

  // Steps of the modules that run before the program proper.
  const std::string programName = platform::ProgramName(argc, argv);
  // The demo's program is not the user's: it leaves the login autostart alone.
  backend::ModuleStartup(programName.c_str(), !options->demo);

  backend::InstallFaultHandler(backend::FaultHooks{
      .beforeReport =
          [] {
            releaseLock();
            closeLog();
          },
      .reopenLog = openLog,
      .report = [](const std::string& text) { tracking::Track("Lifecycle", "Crash", text); },
      .closeLog = closeLog,
  });

  tracking::StartTracker();
  tracking::Track("Lifecycle", "Startup", std::string("HRM/") + util::kVersion);
  logging::SetLogLevel(3);
  prepareDataDirectory();
  // Without its file the log goes on to standard error.
  if (auto problem = openLog(); !problem.empty()) logging::Errorf("The log cannot be written: %s", problem);
  logging::Printf("HRM v%s Started up\n", util::kVersion);
  if (auto problem = util::EndpointsLoadError(); !problem.empty()) {
    logging::Errorf("Endpoint overrides: %s\n", problem);
  }

  // One copy per user, which owns the user's adapters, and one per data
  // folder, whatever the environment of the copy; a demo has fake adapters
  // and a data folder of its own, and locks only that folder.
  platform::LockAttempt attempt = platform::AcquireInstanceLock("tessle-hrm", util::DataDirectory(), options->demo);
  bool alreadyRunning = attempt.outcome == platform::LockOutcome::kAlreadyRunning;
  if (attempt.outcome == platform::LockOutcome::kAcquired) {
    gLock = std::move(attempt.lock);
    logging::Infof("Holding the instance lock %s", attempt.where);
    if (!attempt.error.empty()) logging::Warnf("Instance lock not taken: %s", attempt.error);
  } else if (alreadyRunning) {
    logging::Warnf("Another copy of the program holds the instance lock %s", attempt.where);
  } else {
    logging::Errorf("Instance lock %s: %s; running without it", attempt.where, attempt.error);
  }

  auto created = backend::Backend::NewBackend(alreadyRunning);
  if (!created) {
    logging::Errorf("Error creating Backend: %s", created.error().text);
    throw backend::Fault(created.error().text);
  }
  // The backend lives until the process ends.
  backend::Backend* b = created->release();
  b->SetInstanceLockName(attempt.where);
  b->SetAutoStartAvailable(!options->demo);

  // Without a window the page is served on the port asked for (a second copy
  // takes any free one: the first holds it), and its address is kept in the
  // data folder for whoever reaches the rig.
  shell::WindowConfig config;
  config.pagePort = alreadyRunning ? 0 : options->port.value_or(b->GetPagePort());
  if (!alreadyRunning) config.addressFile = util::DataPath("page-address");
  config.instanceNames = attempt.names;
  config.alreadyRunning = alreadyRunning;
  auto shell = shell::Shell::Create(config);
  if (!shell) throw backend::Fault("The window could not be created: no loopback port for its page");

  networks::SetNetwork(b->GetTestnet());
  b->ResetPool();
  // Metrics asked for on the command line are what this run is for: a port
  // that another program holds ends it, before anyone scrapes that program.
  if (auto served = b->StartMetrics(options->metrics); !served && options->metrics) {
    std::fprintf(stderr, "tessle-hrm: --metrics: %s\n", served.error().text.c_str());
    releaseLock();
    closeLog();
    std::fflush(nullptr);
    _exit(1);
  }
  const bool headless = !shell->HasWindow();
  b->SetLinksOpenInPage(headless);
  b->SetHealsItself(headless);
  b->Bind([&shell](const std::string& name, shell::Handler handler) { shell->Bind(name, std::move(handler)); });
  shell->SetStartHook([b, headless](shell::Runtime& runtime) {
    b->ShellInit(runtime);
    // A rig without a screen mines again after a restart with no page open;
    // the window keeps its welcome screen, which starts mining itself.
    if (headless) b->ResumeMining();
  });
  shell->Run();

  b->CancelChecks();
  b->StopMiningForShutdown();
  tracking::Track("Lifecycle", "Shutdown", "");
  tracking::StopTracker();
  releaseLock();
  logging::Infof("Shut down");
  closeLog();
  // Background tasks never end by themselves; leave without running static
  // destructors underneath them.
  std::fflush(nullptr);
  _exit(0);
}
