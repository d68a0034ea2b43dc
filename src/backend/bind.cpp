// Makes the backend's operations callable by the page under their own names,
// with their arguments and results carried as JSON.

#include <stdexcept>

#include "backend/backend.h"
#include "miners/miners.h"
#include "shell/shell.h"

namespace backend {

namespace {

using nlohmann::json;

// The argument at `index`, of the operation's type; anything else is a
// failed call (the shell answers the page with an error).
template <typename T>
T arg(const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) throw std::invalid_argument("missing argument");
  const json& v = args[index];
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw std::invalid_argument("argument must be text");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw std::invalid_argument("argument must be a truth value");
  } else {
    if (!v.is_number_integer()) throw std::invalid_argument("argument must be an integer");
  }
  return v.get<T>();
}

json errorOrNone(const util::Status& status) { return status ? json(nullptr) : json(status.error().text); }

}  // namespace

void Backend::Bind(shell::Shell& s) {
  auto none = [](auto fn) {
    return [fn](const json& args) -> json {
      fn(args);
      return nullptr;
    };
  };

  s.Bind("Address", [this](const json&) { return json(Address()); });
  s.Bind("AlreadyRunning", [this](const json&) { return json(AlreadyRunning()); });
  s.Bind("CheckGPUCompatibility", [this](const json&) { return errorOrNone(CheckGPUCompatibility()); });
  s.Bind("Close", none([this](const json&) { Close(); }));
  s.Bind("CreateMinerBinaries", [this](const json&) -> json {
    auto runners = CreateMinerBinaries();
    if (!runners) return runners.error().text;
    json names = json::array();
    for (const auto& r : *runners) names.push_back(r->Binary().MainExecutableName);
    return names;
  });
  s.Bind("DisableTracking", none([this](const json&) { DisableTracking(); }));
  s.Bind("EnableTracking", none([this](const json&) { EnableTracking(); }));
  s.Bind("GetArgs", [this](const json&) {
    miners::BinaryArguments a = GetArgs();
    return json{{"StratumUrl", a.StratumUrl},
                {"StratumUsername", a.StratumUsername},
                {"StratumPassword", a.StratumPassword},
                {"EnableIntegrated", a.EnableIntegrated}};
  });
  s.Bind("GetAutoStart", [this](const json&) { return json(GetAutoStart()); });
  s.Bind("GetClosedSource", [this](const json&) { return json(GetClosedSource()); });
  s.Bind("GetDebugging", [this](const json&) { return json(GetDebugging()); });
  s.Bind("GetEnableIntegrated", [this](const json&) { return json(GetEnableIntegrated()); });
  s.Bind("GetLocale", [this](const json&) { return json(GetLocale()); });
  s.Bind("GetPool", [this](const json&) { return json(GetPool()); });
  s.Bind("GetPoolFee", [this](const json&) { return json(GetPoolFee()); });
  s.Bind("GetPoolName", [this](const json&) { return json(GetPoolName()); });
  s.Bind("GetPools", [this](const json&) {
    json out = json::array();
    for (const auto& p : GetPools()) out.push_back({{"id", p.ID}, {"name", p.Name}});
    return out;
  });
  s.Bind("GetSkipTesshashExtendedVerify", [this](const json&) { return json(GetSkipTesshashExtendedVerify()); });
  s.Bind("GetTestnet", [this](const json&) { return json(GetTestnet()); });
  s.Bind("GetVersion", [this](const json&) { return json(GetVersion()); });
  s.Bind("InitWallet", [this](const json& a) { return json(InitWallet(arg<std::string>(a, 0))); });
  s.Bind("InstallMinerBinaries", [this](const json&) { return errorOrNone(InstallMinerBinaries()); });
  s.Bind("OpenDownloadUrl", none([this](const json& a) { OpenDownloadUrl(arg<std::string>(a, 0)); }));
  s.Bind("PayoutInformation", none([this](const json&) { PayoutInformation(); }));
  s.Bind("PerformChecks", [this](const json&) { return json(PerformChecks()); });
  s.Bind("PrepareSweep", [this](const json& a) { return json(PrepareSweep(arg<std::string>(a, 0))); });
  s.Bind("PrerequisiteProxyLoop", none([this](const json&) { PrerequisiteProxyLoop(); }));
  s.Bind("RefreshBalance", none([this](const json&) { RefreshBalance(); }));
  s.Bind("RefreshHashrate", none([this](const json&) { RefreshHashrate(); }));
  s.Bind("RefreshRunningState", none([this](const json&) { RefreshRunningState(); }));
  s.Bind("ReportIssue", none([this](const json&) { ReportIssue(); }));
  s.Bind("ResetPool", none([this](const json&) { ResetPool(); }));
  s.Bind("SendSweep", [this](const json& a) { return json(SendSweep(arg<std::string>(a, 0))); });
  s.Bind("SetAutoStart", none([this](const json& a) { SetAutoStart(arg<bool>(a, 0)); }));
  s.Bind("SetClosedSource", none([this](const json& a) { SetClosedSource(arg<bool>(a, 0)); }));
  s.Bind("SetDebugging", none([this](const json& a) { SetDebugging(arg<bool>(a, 0)); }));
  s.Bind("SetEnableIntegrated", none([this](const json& a) { SetEnableIntegrated(arg<bool>(a, 0)); }));
  s.Bind("SetPool", none([this](const json& a) { SetPool(arg<int>(a, 0)); }));
  s.Bind("SetSkipTesshashExtendedVerify",
         none([this](const json& a) { SetSkipTesshashExtendedVerify(arg<bool>(a, 0)); }));
  s.Bind("SetTestnet", none([this](const json& a) { SetTestnet(arg<bool>(a, 0)); }));
  s.Bind("ShowTx", none([this](const json& a) { ShowTx(arg<std::string>(a, 0)); }));
  s.Bind("StartMining", [this](const json&) { return json(StartMining()); });
  s.Bind("StopMining", [this](const json&) { return json(StopMining()); });
  s.Bind("TrackingEnabled", [this](const json&) { return json(TrackingEnabled()); });
  s.Bind("UpdateAvailable", [this](const json&) { return json(UpdateAvailable()); });
  s.Bind("UpdateLoop", none([this](const json&) { UpdateLoop(); }));
  s.Bind("VersionDetails", [this](const json&) { return json(VersionDetails()); });
  s.Bind("WalletInitialized", [this](const json&) { return json(WalletInitialized()); });
}

}  // namespace backend
