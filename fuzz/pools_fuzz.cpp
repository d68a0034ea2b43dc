// Every pool's payout and fee replies, fetched from a loopback server that
// answers each request with the input, so the path runs from the HTTP client
// through the decoding to the conversion into smallest units.

#include <httplib.h>

#include <mutex>
#include <thread>

#include "fuzz_support.h"
#include "networks/networks.h"
#include "pools/pool.h"

namespace {

constexpr const char* kAddress = "fuzzaddr";

std::mutex replyMu;
std::string reply;  // guarded by replyMu

httplib::Server server;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string data = fuzz::SetUpProgram();
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(replyMu);
    res.set_content(reply, "application/json");
  });
  // Headers and body are two writes; Nagle would hold the second back.
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) fuzz::Fail("cannot listen on 127.0.0.1");
  std::thread([] { server.listen_after_bind(); }).detach();
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  fuzz::WriteFile(data + "/endpoints.json", "{\"testnet_relaypool_url\": \"" + base + "relaypool/\"," +
                                                "\"hashalot_api\": \"" + base + "hashalot/\"," +
                                                "\"suprnova_api\": \"" + base + "suprnova/\"," +
                                                "\"zergpool_api\": \"" + base + "zergpool/\"}");
  // The maker's pool and the P2Pool node take their address from the active
  // network; on testnet it is an endpoint.
  networks::SetNetwork(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard lock(replyMu);
    reply.assign(fuzz::Text(data, size));
  }
  std::vector<std::unique_ptr<pools::Pool>> all;
  all.push_back(pools::NewRelaypool(kAddress));
  all.push_back(pools::NewP2Pool(kAddress));
  all.push_back(pools::NewHashalot(kAddress));
  all.push_back(pools::NewSuprnova(kAddress));
  all.push_back(pools::NewZergpool(kAddress));
  for (auto& pool : all) {
    (void)pool->GetPendingPayout();
    (void)pool->GetFee();
  }
  return 0;
}
