// "endpoints.json" in the data folder: any content is either applied key by
// key or ignored with a reason, and every address stays readable.

#include "fuzz_support.h"
#include "util/endpoints.h"

namespace {

namespace ep = util::endpoint;

const char* const kTextKeys[] = {
    ep::kWalletBackend, ep::kExplorerMainnet, ep::kExplorerTestnet, ep::kProxyMainHost, ep::kProxyPortMain,
    ep::kProxyPortOther, ep::kTestnetStratum, ep::kTestnetRelaypoolUrl, ep::kCatalogue, ep::kReleaseFeed,
    ep::kIssuePage, ep::kTracking, ep::kRuntimeInstaller, ep::kRuntimeInstallerSha256, ep::kHashalotStratum,
    ep::kHashalotApi, ep::kHashalotWeb, ep::kSuprnovaStratum, ep::kSuprnovaApi, ep::kSuprnovaWeb,
    ep::kZergpoolStratum, ep::kZergpoolApi, ep::kZergpoolWeb,
};

std::string dataFolder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dataFolder = fuzz::SetUpProgram();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::WriteFile(dataFolder + "/endpoints.json", fuzz::Text(data, size));
  util::ReloadEndpointsForTest();
  const std::string error = util::EndpointsLoadError();
  if (!error.empty()) return 0;
  // Each table that is read stays alive for the whole process (callers hold
  // references into it), so only one input in sixteen reads every value: a
  // long campaign would otherwise run out of memory.
  if (size % 16 != 0) return 0;
  for (const char* key : kTextKeys) (void)util::Endpoint(key);
  (void)util::EndpointList(ep::kProxyNodes);
  return 0;
}
