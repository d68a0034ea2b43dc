#pragma once

#include <string>

namespace util {

// The program's version text.
inline constexpr const char* kVersion = "2.1-beta2-7f826b5";

// The folder that holds everything the program keeps: the user's data root
// joined with "tessle-hrm", or "tessle-hrm" in the working directory when
// there is none; always as an absolute path. Not created here.
std::string DataDirectory();

// A path inside the data directory.
std::string DataPath(const std::string& name);

// Opens the address in the user's browser without waiting; failures are
// logged. Addresses come from outside (the release feed, the endpoints file),
// so only http and https ones are opened: anything else could start a
// program through the system's opener. Refusals are logged.
void OpenBrowser(const std::string& url);

// True for an http or https address.
bool WebAddress(const std::string& url);

// While one lives, OpenBrowser on its thread keeps the address for the page
// that asked instead of starting the system's opener: in web mode the user's
// browser may be on another machine than the program.
class AddressForPage {
 public:
  AddressForPage();
  ~AddressForPage();
  AddressForPage(const AddressForPage&) = delete;
  AddressForPage& operator=(const AddressForPage&) = delete;
  // The address OpenBrowser was given, empty when none (or a refused one).
  const std::string& Address() const { return address_; }

 private:
  friend void OpenBrowser(const std::string& url);
  AddressForPage* outer_;
  std::string address_;
};

}  // namespace util
