#include "util/endpoints.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "logging/log.h"
#include "platform/platform.h"
#include "util/util.h"

namespace util {
namespace {

using Entry = std::variant<std::string, std::vector<std::string>>;
using Table = std::map<std::string, Entry, std::less<>>;

// These rows are also the full set of keys an override file may name. The kind of value given
// here, text or list, fixes the kind an override must have. A key constant without a row makes its
// lookup abort.
Table defaults() {
  using namespace endpoint;
  return Table{
      {kWalletBackend, "https://wallet.tessle.org/"},
      {kExplorerMainnet, "https://explorer.tessle.org/"},
      {kExplorerTestnet, "https://testnet.explorer.tessle.org/"},
      {kProxyNodes, std::vector<std::string>{"eu.relaypool.tessle.org", "relaypool.tessle.org",
                                             "us.relaypool.tessle.org", "asia.relaypool.tessle.org",
                                             "198.51.100.71"}},
      {kProxyMainHost, "relaypool.tessle.org"},
      {kProxyPortMain, "9172"},
      {kProxyPortOther, "9171"},
      {kTestnetStratum, "stratum+tcp://testnet.relaypool.tessle.org:9171"},
      {kTestnetRelaypoolUrl, "https://testnet.relaypool.tessle.org/"},
      {kCatalogue, "https://raw.githubusercontent.com/tessle-project/hearth-miner-durid/master/miners.json"},
      {kReleaseFeed, "https://api.github.com/repos/tessle-project/hearth-miner-durid/releases"},
      {kIssuePage, "https://github.com/tessle-project/hearth-miner-durid/issues/new"},
      {kTracking, "https://stats.tessle.org/matomo.php"},
      {kRuntimeInstaller,
       "https://download.microsoft.com/download/2/E/6/2E61CFA4-993B-4DD4-91DA-3737CD5CD6E3/vcredist_x64.exe"},
      {kRuntimeInstallerSha256, "e554425243e3e8ca1cd5fe550db41e6fa58a007c74fad400274b128452f38fb8"},
      {kHashalotStratum, "stratum+tcp://stratum.hashalot.net:3950"},
      {kHashalotApi, "http://api.hashalot.net/pools/tsl/miners/"},
      {kHashalotWeb, "https://hashalot.net/tsl/miners/"},
      {kSuprnovaStratum, "stratum+tcp://tsl.suprnova.cc:1776"},
      {kSuprnovaApi, "https://tsl.suprnova.cc/index.php?page=api&action=getuserbalance&api_key="},
      {kSuprnovaWeb, "https://tsl.suprnova.cc/index.php?page=anondashboard&user="},
      {kZergpoolStratum, "stratum+tcp://tesshash.mine.zergpool.com:4534"},
      {kZergpoolApi, "http://api.zergpool.com:8080/api/wallet?address="},
      {kZergpoolWeb, "https://zergpool.com/?address="},
  };
}

struct Loaded {
  Table table;
  std::string error;
};

// Applies the overrides of `path` to `table`. A key the table does not know
// (a typo, or a row of another version) is named in the result and skipped,
// so that the rows beside it still hold. Any other problem is described in the
// result and leaves `table` as it was: half a broken file is no better guide.
std::string applyOverrides(const std::string& path, Table& table) {
  auto broken = [&path](const std::string& reason) { return path + ": " + reason + "; every override is ignored"; };
  auto text = platform::ReadWholeFile(path);
  if (!text) return "";  // no overrides: the usual case
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return broken(e.what());
  }
  if (!doc.is_object()) return broken("expected an object of endpoint names");
  Table result = table;
  std::string unknown;
  for (const auto& [key, value] : doc.items()) {
    auto it = result.find(key);
    if (it == result.end()) {
      unknown += (unknown.empty() ? "\"" : ", \"") + key + "\"";
      continue;
    }
    if (std::holds_alternative<std::string>(it->second)) {
      if (!value.is_string()) return broken("endpoint \"" + key + "\" must be a string");
      it->second = value.get<std::string>();
    } else {
      if (!value.is_array()) return broken("endpoint \"" + key + "\" must be an array of strings");
      std::vector<std::string> items;
      for (const auto& item : value) {
        if (!item.is_string()) return broken("endpoint \"" + key + "\" must be an array of strings");
        items.push_back(item.get<std::string>());
      }
      it->second = std::move(items);
    }
  }
  table = std::move(result);
  if (unknown.empty()) return "";
  return path + ": unknown endpoint " + unknown + " ignored; the other overrides apply";
}

std::mutex gMutex;
std::shared_ptr<const Loaded> gLoaded;  // guarded by gMutex

std::shared_ptr<const Loaded> loaded() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gLoaded) {
    auto l = std::make_shared<Loaded>();
    l->table = defaults();
    std::string path = DataDirectory() + "/endpoints.json";
    l->error = applyOverrides(path, l->table);
    if (!l->error.empty()) {
      logging::Errorf("Endpoint overrides: %s\n", l->error);
    }
    gLoaded = std::move(l);
  }
  return gLoaded;
}

const Entry& entry(const char* key) {
  // Tables are never freed once loaded, so references stay valid.
  static std::mutex keepMutex;
  // Without this list, ReloadEndpointsForTest could drop the last owner of a table while callers
  // still hold references into it. The pointer comparison adds a table once, however many lookups
  // use it.
  static std::vector<std::shared_ptr<const Loaded>> keep;
  auto l = loaded();
  {
    std::lock_guard<std::mutex> lock(keepMutex);
    if (keep.empty() || keep.back() != l) keep.push_back(l);
  }
  auto it = l->table.find(key);
  if (it == l->table.end()) {
    logging::Errorf("unknown endpoint %s\n", key);
    std::abort();
  }
  return it->second;
}

}  // namespace

// A key that exists but holds a list gives the empty string; only a key without a row aborts. The
// static object lets that result be returned by reference.
const std::string& Endpoint(const char* key) {
  const Entry& e = entry(key);
  static const std::string empty;
  auto* s = std::get_if<std::string>(&e);
  return s ? *s : empty;
}

const std::vector<std::string>& EndpointList(const char* key) {
  const Entry& e = entry(key);
  static const std::vector<std::string> empty;
  auto* l = std::get_if<std::vector<std::string>>(&e);
  return l ? *l : empty;
}

// Loads the table if nothing has yet. The text is returned as a copy, because this call does not
// add the table to the kept ones.
std::string EndpointsLoadError() { return loaded()->error; }

void ReloadEndpointsForTest() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLoaded.reset();
}

}  // namespace util
