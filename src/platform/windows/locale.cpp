// The user's locale from the user default locale, falling back to the
// system default locale.

#include <windows.h>

#include <string>

#include "platform.h"
#include "text.h"

namespace platform {
namespace {

std::string narrow(const wchar_t* text) { return windows::Narrow(std::wstring(text)); }

}  // namespace

base::Result<std::string> UserLocale() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {0};
  // Both calls already answer IETF tags such as "pt-BR" or "zh-Hant-TW".
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) return narrow(name);
  DWORD userError = GetLastError();
  if (GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) return narrow(name);
  DWORD systemError = GetLastError();
  return base::Fail("GetUserDefaultLocaleName failed with error " + std::to_string(userError) +
                    ", GetSystemDefaultLocaleName with error " + std::to_string(systemError));
}

}  // namespace platform
