// Makes the backend's operations callable by the page under their own names,
// with their arguments and results carried as JSON.

#include <limits>
#include <stdexcept>

#include "backend/backend.h"
#include "miners/miners.h"
#include "util/util.h"

namespace backend {

namespace {

using nlohmann::json;

// The argument at `index`, of the operation's type; anything else is a
// failed call (the shell answers the page with an error).
template <typename T>
T arg(const json& args, std::size_t index) {
  // Arguments beyond the ones an operation reads are ignored, while one too few fails the call:
  // SetIdlePause given [true] finds index 0 and throws at index 1.
  if (!args.is_array() || index >= args.size()) throw std::invalid_argument("missing argument");
  const json& v = args[index];
  if constexpr (std::is_same_v<T, std::string>) {
    // Only the kind is tested, not the content, so an empty text passes and reaches the operation.
    if (!v.is_string()) throw std::invalid_argument("argument must be text");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw std::invalid_argument("argument must be a truth value");
  } else {
    // This holds for signed and unsigned JSON integers but not for floating-point ones, so 5.0 is
    // refused although its value is whole.
    if (!v.is_number_integer()) throw std::invalid_argument("argument must be an integer");
    // The library keeps integers either as signed or as unsigned 64-bit, so each kind is compared
    // in its own type before get narrows it to T. With T = int, 3000000000 is stored unsigned,
    // exceeds 2147483647 and throws; -1 is stored signed and passes both bounds. Without this test
    // the conversion would silently yield a different number.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                               : (v.get<std::int64_t>() < std::numeric_limits<T>::min() ||
                                  v.get<std::int64_t>() > std::numeric_limits<T>::max())) {
      throw std::invalid_argument("argument out of range");
    }
  }
  return v.get<T>();
}

// Success becomes null and failure becomes its text, so the page can tell them apart by testing
// for null.
json errorOrNone(const util::Status& status) { return status ? json(nullptr) : json(status.error().text); }

}  // namespace

void Backend::Bind(const Binder& bind) {
  auto none = [](auto fn) {
    return [fn](const json& args) -> json {
      fn(args);
      return nullptr;
    };
  };

  // An operation that opens an address: in web mode the page that asked
  // opens it in its own browser, which may be on another machine, so the
  // address is its result; in the window the system's opener has it and the
  // result is none.
  auto opens = [this](auto fn) {
    return [this, fn](const json& args) -> json {
      if (!linksInPage_) {
        fn(args);
        return nullptr;
      }
      util::AddressForPage forPage;
      fn(args);
      return forPage.Address();
    };
  };

  bind("Address", [this](const json&) { return json(Address()); });
  bind("AlreadyRunning", [this](const json&) { return json(AlreadyRunning()); });
  bind("CheckGPUCompatibility", [this](const json&) { return errorOrNone(CheckGPUCompatibility()); });
  bind("Close", none([this](const json&) { Close(); }));
  bind("CreateMinerBinaries", [this](const json&) -> json {
    auto runners = CreateMinerBinaries();
    if (!runners) return runners.error().text;
    json names = json::array();
    for (const auto& r : *runners) names.push_back(r->Binary().MainExecutableName);
    return names;
  });
  bind("DisableTracking", none([this](const json&) { DisableTracking(); }));
  bind("EnableTracking", none([this](const json&) { EnableTracking(); }));
  bind("GetArgs", [this](const json&) {
    miners::BinaryArguments a = GetArgs();
    return json{{"StratumUrl", a.StratumUrl},
                {"StratumUsername", a.StratumUsername},
                {"StratumPassword", a.StratumPassword},
                {"EnableIntegrated", a.EnableIntegrated}};
  });
  bind("AutoStartAvailable", [this](const json&) { return json(AutoStartAvailable()); });
  bind("GetAutoStart", [this](const json&) { return json(GetAutoStart()); });
  bind("GetClosedSource", [this](const json&) { return json(GetClosedSource()); });
  bind("GetDebugging", [this](const json&) { return json(GetDebugging()); });
  bind("GetEnableIntegrated", [this](const json&) { return json(GetEnableIntegrated()); });
  bind("GetLanguage", [this](const json&) { return json(GetLanguage()); });
  bind("GetLocale", [this](const json&) { return json(GetLocale()); });
  bind("GetMetrics", [this](const json&) {
    MetricsState m = GetMetrics();
    return json{{"enabled", m.Enabled}, {"address", m.Address},   {"token", m.Token},
                {"tokenRequired", m.TokenRequired}, {"listening", m.Listening}, {"error", m.Error}};
  });
  bind("GetPagePort", [this](const json&) { return json(GetPagePort()); });
  bind("GetRigName", [this](const json&) { return json(GetRigName()); });
  bind("GetPool", [this](const json&) { return json(GetPool()); });
  bind("GetPoolFee", [this](const json&) { return json(GetPoolFee()); });
  bind("GetPoolName", [this](const json&) { return json(GetPoolName()); });
  bind("GetPools", [this](const json&) {
    json out = json::array();
    for (const auto& p : GetPools()) out.push_back({{"id", p.ID}, {"name", p.Name}, {"poolName", p.PoolName}, {"fee", p.Fee}});
    return out;
  });
  bind("GetState", [this](const json&) { return GetState(); });
  bind("GetRigHistory", [this](const json&) { return GetRigHistory(); });
  bind("GetTemperatureGuard", [this](const json&) { return GetTemperatureGuard(); });
  bind("GetIdlePause", [this](const json&) { return GetIdlePause(); });
  bind("SetIdlePause", [this](const json& a) { return json(SetIdlePause(arg<bool>(a, 0), arg<int>(a, 1))); });
  bind("SetTemperatureGuard", [this](const json& a) {
    return json(SetTemperatureGuard(arg<bool>(a, 0), arg<int>(a, 1), arg<int>(a, 2)));
  });
  bind("GetSkipTesshashExtendedVerify", [this](const json&) { return json(GetSkipTesshashExtendedVerify()); });
  bind("GetTestnet", [this](const json&) { return json(GetTestnet()); });
  bind("GetVersion", [this](const json&) { return json(GetVersion()); });
  bind("KeyFileDamaged", [this](const json&) { return json(KeyFileDamaged()); });
  bind("SendInProgress", [this](const json&) { return json(SendInProgress()); });
  bind("InstanceLock", [this](const json&) { return json(InstanceLock()); });
  bind("InitWallet", [this](const json& a) { return json(InitWallet(arg<std::string>(a, 0))); });
  bind("InstallMinerBinaries", [this](const json&) { return errorOrNone(InstallMinerBinaries()); });
  bind("Mine", [this](const json&) { return json(Mine()); });
  bind("OpenLogFolder", [this](const json&) { return json(OpenLogFolder()); });
  bind("OpenDownloadUrl", opens([this](const json& a) { OpenDownloadUrl(arg<std::string>(a, 0)); }));
  bind("PayoutInformation", opens([this](const json&) { PayoutInformation(); }));
  bind("PerformChecks", [this](const json&) { return json(PerformChecks()); });
  bind("PrepareSweep", [this](const json& a) { return json(PrepareSweep(arg<std::string>(a, 0))); });
  bind("PrerequisiteProxyLoop", none([this](const json&) { PrerequisiteProxyLoop(); }));
  bind("RefreshBalance", none([this](const json&) { RefreshBalance(); }));
  bind("RefreshHashrate", none([this](const json&) { RefreshHashrate(); }));
  bind("RefreshRunningState", none([this](const json&) { RefreshRunningState(); }));
  bind("ReportIssue", opens([this](const json&) { ReportIssue(); }));
  bind("ResetPool", none([this](const json&) { ResetPool(); }));
  // The password, then the destination and the sequence of the preparation
  // the user confirmed (from its "createTransactionResult").
  bind("SendSweep", [this](const json& a) {
    const auto sequence = arg<std::int64_t>(a, 2);
    if (sequence < 0) throw std::invalid_argument("argument out of range");
    return json(SendSweep(arg<std::string>(a, 0), arg<std::string>(a, 1), static_cast<std::uint64_t>(sequence)));
  });
  bind("SetAutoStart", none([this](const json& a) { SetAutoStart(arg<bool>(a, 0)); }));
  bind("SetClosedSource", [this](const json& a) { return json(SetClosedSource(arg<bool>(a, 0))); });
  bind("SetDebugging", [this](const json& a) { return json(SetDebugging(arg<bool>(a, 0))); });
  bind("SetEnableIntegrated", [this](const json& a) { return json(SetEnableIntegrated(arg<bool>(a, 0))); });
  bind("SetLanguage", [this](const json& a) { return json(SetLanguage(arg<std::string>(a, 0))); });
  bind("SetMetrics", [this](const json& a) { return json(SetMetrics(arg<bool>(a, 0), arg<std::string>(a, 1))); });
  bind("SetPagePort", [this](const json& a) { return json(SetPagePort(arg<int>(a, 0))); });
  bind("SetRigName", [this](const json& a) { return json(SetRigName(arg<std::string>(a, 0))); });
  bind("SetPool", [this](const json& a) { return json(SetPool(arg<int>(a, 0))); });
  bind("SetSkipTesshashExtendedVerify",
       [this](const json& a) { return json(SetSkipTesshashExtendedVerify(arg<bool>(a, 0))); });
  bind("SetTestnet", [this](const json& a) { return json(SetTestnet(arg<bool>(a, 0))); });
  bind("ShowTx", opens([this](const json& a) { ShowTx(arg<std::string>(a, 0)); }));
  bind("StartMining", [this](const json&) { return json(StartMining()); });
  bind("StopMining", [this](const json&) { return json(StopMining()); });
  bind("StopMiningForChecks", [this](const json&) { return json(StopMiningForChecks()); });
  bind("TrackingEnabled", [this](const json&) { return json(TrackingEnabled()); });
  bind("UpdateAvailable", [this](const json&) { return json(UpdateAvailable()); });
  bind("UpdateLoop", none([this](const json&) { UpdateLoop(); }));
  bind("VersionDetails", [this](const json&) { return json(VersionDetails()); });
  bind("WalletInitialized", [this](const json&) { return json(WalletInitialized()); });
}

}  // namespace backend
