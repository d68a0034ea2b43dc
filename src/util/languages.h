#pragma once

// The languages the page has message sets for, and the choice among them
// that best fits the user's locale.

#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace util {

// In order; the first is the fallback.
const std::vector<std::string>& SupportedLanguages();

// The supported language that best fits the BCP 47 tag, with the log lines
// of the choice; "en" when none is close.
std::string MatchLanguage(const std::string& ietf);

// The user's language code: the operating system's locale matched against the
// supported languages; "en" (with one warning) when the locale cannot be read.
// `locale` replaces the operating-system query (tests).
std::string GetLocale();
std::string GetLocale(const std::function<Result<std::string>()>& locale);

}  // namespace util
