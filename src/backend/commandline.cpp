/*
 * Turns the program's arguments into a CommandLine, taking them from left to right, and builds the
 * text that --help prints. The first argument that is unknown or carries a bad value ends the
 * parse with an error, and the options gathered before it are dropped. An option given twice keeps
 * its later value. Help is only a flag here: the loop goes on after it, so a bad argument behind
 * --help still yields an error.
 */
#include "backend/commandline.h"

#include <charconv>
#include <string_view>

#include "metrics/server.h"

namespace backend {

util::Result<CommandLine> ParseCommandLine(std::span<const char* const> args) {
  CommandLine out;
  for (const char* raw : args) {
    const std::string_view arg = raw ? raw : "";
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg.starts_with("--port=")) {
      const std::string_view text = arg.substr(std::string_view("--port=").size());
      int port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars stops at the first character that is no digit, so "80x" parses as 80 and is
      // refused because end falls short of the text's end. "70000" fits an int and is caught by
      // the range check.
      if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return util::Fail("--port needs a port number from 1 to 65535, not \"" + std::string(text) + "\"");
      }
      out.port = port;
    } else if (arg == "--demo") {
      out.demo = true;
    } else if (arg == "--metrics") {
      // Assigning engages the optional, which keeps a bare --metrics distinct from no such option.
      out.metrics = "";
    } else if (arg.starts_with("--metrics=")) {
      const std::string_view address = arg.substr(std::string_view("--metrics=").size());
      // Parsed only to refuse a bad address early; the text itself is what is kept.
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
         "  --port=PORT            without a window, serve the page on 127.0.0.1:PORT (default: the\n"
         "                         \"pagePort\" setting, else a free port); its address is also\n"
         "                         written to \"page-address\" in the data directory\n"
         "  --demo                 a demo run with its own data directory: lock that directory,\n"
         "                         not every copy of the user's\n"
         "  --help                 show this text\n";
}

}  // namespace backend
