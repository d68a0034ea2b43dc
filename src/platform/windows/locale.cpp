// The user's locale from the user default locale, falling back to the
// system default locale.

#include <windows.h>

#include <string>

#include "platform.h"

namespace platform {
namespace {

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

util::Result<std::string> UserLocale() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {0};
  // Both calls already answer IETF tags such as "pt-BR" or "zh-Hant-TW".
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) return narrow(name);
  DWORD userError = GetLastError();
  if (GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) return narrow(name);
  DWORD systemError = GetLastError();
  return util::Fail("GetUserDefaultLocaleName failed with error " + std::to_string(userError) +
                    ", GetSystemDefaultLocaleName with error " + std::to_string(systemError));
}

}  // namespace platform
