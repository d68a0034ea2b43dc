// The user's locale from the environment, the way the C library chooses the
// locale of messages: LC_ALL overrides LC_MESSAGES, which overrides LANG.

#include <string>

#include "platform.h"

namespace platform {

base::Result<std::string> UserLocale() {
  std::string name;
  std::string source;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty variable counts as unset.
    if (auto value = GetEnv(variable); value && !value->empty()) {
      name = *value;
      source = variable;
      break;
    }
  }
  if (name.empty()) return base::Fail("none of LC_ALL, LC_MESSAGES and LANG is set");

  // "language[_territory][.codeset][@modifier]": the codeset and the modifier
  // say nothing about the language.
  std::string tag = name.substr(0, name.find_first_of(".@"));
  if (tag.empty()) return base::Fail(source + " is \"" + name + "\", which names no language");
  // The default locale of servers and containers; its messages are English.
  if (tag == "C" || tag == "POSIX") return std::string("en");
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace platform
