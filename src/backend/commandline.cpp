#include "backend/commandline.h"

#include <string_view>

#include "metrics/server.h"

namespace backend {

util::Result<CommandLine> ParseCommandLine(std::span<const char* const> args) {
  CommandLine out;
  for (const char* raw : args) {
    const std::string_view arg = raw ? raw : "";
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--metrics") {
      out.metrics = "";
    } else if (arg.starts_with("--metrics=")) {
      const std::string_view address = arg.substr(std::string_view("--metrics=").size());
      if (auto parsed = metrics::ParseListenAddress(address); !parsed) return std::unexpected(parsed.error());
      out.metrics = std::string(address);
    } else {
      return util::Fail("unknown option \"" + std::string(arg) + "\"");
    }
  }
  return out;
}

std::string Usage() {
  return "Usage: tessle-hrm [OPTION]...\n"
         "  --metrics[=HOST:PORT]  serve Prometheus metrics at http://HOST:PORT/metrics for this run\n"
         "                         (default: the address in Settings, else " +
         std::string(metrics::kDefaultAddress) +
         "); off loopback every scrape\n"
         "                         must send the bearer token shown in Settings\n"
         "  --help                 show this text\n";
}

}  // namespace backend
