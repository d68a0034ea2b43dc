#include "util/util.h"

#include <cctype>
#include <filesystem>

#include "logging/log.h"
#include "platform/platform.h"

namespace util {

std::string DataDirectory() {
  const std::string dir = platform::JoinPath(platform::UserDataRoot().value_or(""), "tessle-hrm");
  // Always absolute: miners run in folders of their own, where a relative
  // path would name another place.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(platform::PathFromUtf8(dir), ec);
  return ec ? dir : platform::PathToUtf8(absolute.lexically_normal());
}

std::string DataPath(const std::string& name) { return platform::JoinPath(DataDirectory(), name); }

namespace {
thread_local AddressForPage* gAddressForPage = nullptr;
}  // namespace

// Remembers the previous holder, so nested objects work like a stack and must end in reverse order
// on the same thread.
AddressForPage::AddressForPage() : outer_(gAddressForPage) { gAddressForPage = this; }
AddressForPage::~AddressForPage() { gAddressForPage = outer_; }

bool WebAddress(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon, 3, "://") != 0) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && url.size() > colon + 3;
}

void OpenBrowser(const std::string& url) {
  if (!WebAddress(url)) {
    logging::Errorf("Not opening %q: only http and https addresses are opened", url);
    return;
  }
  if (gAddressForPage != nullptr) {
    logging::Infof("Opening %s in the page's browser", url);
    gAddressForPage->address_ = url;
    return;
  }
  if (auto status = platform::OpenUrl(url); !status) logging::Error(status.error());
}

}  // namespace util
