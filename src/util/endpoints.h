#pragma once

// Every outside address the program talks to, with built-in defaults that an
// optional "endpoints.json" in the data directory overrides key by key. A
// test or a deployment points the whole program elsewhere with that file.

#include <string>
#include <vector>

namespace util {

// Keys of the endpoint table. Values are full prefixes with scheme (and port
// where one is not fixed by the protocol), unless the key names a host.
namespace endpoint {
inline constexpr const char* kWalletBackend = "wallet_backend";        // HRMBackend, ends in "/"
inline constexpr const char* kExplorerMainnet = "explorer_mainnet";    // ends in "/"
inline constexpr const char* kExplorerTestnet = "explorer_testnet";    // ends in "/"
inline constexpr const char* kProxyNodes = "proxy_nodes";              // list of five hosts
inline constexpr const char* kProxyMainHost = "proxy_main_host";       // host, one of the list
inline constexpr const char* kProxyPortMain = "proxy_port_main";       // "9172"
inline constexpr const char* kProxyPortOther = "proxy_port_other";     // "9171"
inline constexpr const char* kTestnetStratum = "testnet_relaypool_stratum";
inline constexpr const char* kTestnetRelaypoolUrl = "testnet_relaypool_url";  // ends in "/"
inline constexpr const char* kCatalogue = "catalogue";
inline constexpr const char* kReleaseFeed = "release_feed";
inline constexpr const char* kIssuePage = "issue_page";
inline constexpr const char* kTracking = "tracking";
inline constexpr const char* kRuntimeInstaller = "runtime_installer";
inline constexpr const char* kRuntimeInstallerSha256 = "runtime_installer_sha256";
inline constexpr const char* kHashalotStratum = "hashalot_stratum";
inline constexpr const char* kHashalotApi = "hashalot_api";      // the address is appended
inline constexpr const char* kHashalotWeb = "hashalot_web";      // the address is appended
inline constexpr const char* kSuprnovaStratum = "suprnova_stratum";
inline constexpr const char* kSuprnovaApi = "suprnova_api";      // the address is appended
inline constexpr const char* kSuprnovaWeb = "suprnova_web";      // the address is appended
inline constexpr const char* kZergpoolStratum = "zergpool_stratum";
inline constexpr const char* kZergpoolApi = "zergpool_api";      // the address is appended
inline constexpr const char* kZergpoolWeb = "zergpool_web";      // the address is appended
}  // namespace endpoint

// The value for a text key. Unknown keys are a programming error and abort.
const std::string& Endpoint(const char* key);
// The value for a list key (proxy_nodes).
const std::vector<std::string>& EndpointList(const char* key);

// The problem with "endpoints.json" found at load, or empty. The entry point
// logs it again once the debug log is open.
std::string EndpointsLoadError();

// Forgets the loaded table so the next use reads "endpoints.json" again (tests).
void ReloadEndpointsForTest();

}  // namespace util
