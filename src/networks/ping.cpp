#include <future>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "networks/networks.h"
#include "platform/platform.h"
#include "util/endpoints.h"
#include "util/result.h"

namespace networks {
namespace {

void warnUnreachable(const util::Error& error) {
  logging::Warn("Error: Check if you are connected to the internet");
  logging::Warn(error);
}

}  // namespace

std::string pingNode(platform::Pinger& pinger) {
  const std::vector<std::string>& nodes = util::EndpointList(util::endpoint::kProxyNodes);
  if (nodes.empty()) {
    logging::Warnf("No proxy nodes configured\n");
    return "";
  }

  platform::PingOptions options;
  options.count = 3;
  options.timeout = std::chrono::seconds(5);
  options.privileged = true;

  // All nodes are echoed at once so that start-up waits for the slowest one,
  // not for their sum; the choice below still weighs them in list order.
  std::vector<std::future<util::Result<platform::PingStats>>> pending;
  pending.reserve(nodes.size());
  for (const std::string& node : nodes) {
    // Captures by reference, so options must outlive the echoes. It does even on an early exit: it
    // is declared before pending, whose futures wait for their threads when destroyed.
    auto echo = [&pinger, &node, &options] { return pinger.Ping(node, options); };
    try {
      pending.push_back(std::async(std::launch::async, echo));
    } catch (const std::system_error&) {
      pending.push_back(std::async(std::launch::deferred, echo));  // no thread to spare: echo in turn
    }
  }

  std::chrono::nanoseconds best{0};
  std::string selected = nodes.front();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto stats = pending[i].get();
    std::chrono::nanoseconds average{0};
    if (!stats) {
      warnUnreachable(stats.error());
    } else {
      average = stats->averageRtt;
    }
    logging::Infof("%s: %v \n", nodes[i], average);
    // An average of 0 means no reply and never beats an answering node. While best is still 0 the
    // next node is taken whatever its average, so 0, 50, 30 and 0 ms select the first, second and
    // third node in turn and stay there.
    if ((average != std::chrono::nanoseconds::zero() && average < best) || best == std::chrono::nanoseconds::zero()) {
      best = average;
      selected = nodes[i];
    }
  }

  const char* port = selected == util::Endpoint(util::endpoint::kProxyMainHost) ? util::endpoint::kProxyPortMain
                                                                                : util::endpoint::kProxyPortOther;
  std::string result = selected + ":" + util::Endpoint(port);
  logging::Infof("Selected node: %s\n", result);
  return result;
}

std::string pingNode() { return pingNode(platform::SystemPinger()); }

void SelectClosestNode() { SelectClosestNode(platform::SystemPinger()); }

}  // namespace networks
