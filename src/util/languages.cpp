/*
 * Chooses one of the supported language codes for a user's locale with ICU's locale matcher. The
 * locale is read, parsed as a language tag as far as it is well-formed, and matched against a list
 * that is built on first use and then shared. Each step that can fail logs or falls back rather
 * than returning an error, so callers get a supported code in every case.
 */
#include "util/languages.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/uloc.h>

#include <memory>

#include "logging/log.h"
#include "platform/platform.h"

namespace util {
namespace {

struct Matcher {
  std::vector<icu::Locale> supported;
  std::unique_ptr<icu::LocaleMatcher> matcher;  // null when ICU could not build one
};

// Built once, on the first call, and kept until the process ends. A code that ICU cannot read is
// left out instead of spoiling the whole list.
const Matcher& matcher() {
  static const Matcher* m = [] {
    auto built = new Matcher();
    icu::LocaleMatcher::Builder builder;
    for (const auto& code : SupportedLanguages()) {
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale locale = icu::Locale::forLanguageTag(code, status);
      if (U_FAILURE(status) || locale.isBogus()) continue;
      built->supported.push_back(locale);
      builder.addSupportedLocale(locale);
    }
    // The matcher answers with this locale when nothing is close enough, which is how Korean ends
    // up as "en".
    if (!built->supported.empty()) builder.setDefaultLocale(&built->supported.front());
    // Another script of the same language (Traditional Chinese against the
    // Simplified set) still counts as a fit; the default threshold would
    // send such users to English.
    builder.setMaxDistance(icu::Locale("zh_Hant"), icu::Locale("zh_Hans"));
    UErrorCode status = U_ZERO_ERROR;
    icu::LocaleMatcher result = builder.build(status);
    if (U_SUCCESS(status)) built->matcher = std::make_unique<icu::LocaleMatcher>(std::move(result));
    return built;
  }();
  return *m;
}

// Falls back to ICU's own name, which has underscores as in "pt_BR", when no tag can be made.
std::string languageTag(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::string tag = locale.toLanguageTag<std::string>(status);
  return U_SUCCESS(status) ? tag : std::string(locale.getName());
}

// Parses as much of the tag as is well-formed; the error tells where it stopped.
icu::Locale parseTag(const std::string& ietf, std::string& error) {
  char buffer[ULOC_FULLNAME_CAPACITY] = {0};
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(ietf.c_str(), buffer, sizeof buffer, &parsed, &status);
  // The warning is not a failure to ICU, but it means the buffer was filled without a terminating
  // zero and cannot be read as a string.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    error = "language tag \"" + ietf + "\": " + u_errorName(status);
    return icu::Locale::getRoot();
  }
  // Not fatal: for "de-DE-!!" fewer than the 8 bytes are parsed, so the error is set while the
  // readable German part is still returned.
  if (ietf.empty() || parsed != static_cast<int32_t>(ietf.size())) {
    error = "language tag \"" + ietf + "\" is not well-formed from byte " + std::to_string(parsed);
  }
  return icu::Locale(buffer);
}

}  // namespace

// MatchLanguage and GetLocale take the first entry as their fallback, so the list must not be
// empty and "en" must stay in front.
const std::vector<std::string>& SupportedLanguages() {
  static const std::vector<std::string> codes = {"en", "da", "de", "es", "fr", "hi", "hr", "it", "ja", "nl",
                                                 "no", "pa", "pl", "pt", "ro", "ru", "sl", "sv", "tr", "zh"};
  return codes;
}

std::string MatchLanguage(const std::string& ietf) {
  std::string error;
  icu::Locale desired = parseTag(ietf, error);
  if (!error.empty()) logging::Warnf("Could not parse user IETF: %s", error);

  const Matcher& m = matcher();
  // These values stand if there is no matcher or the match fails.
  std::string code = SupportedLanguages().front();
  std::string matchedTag = code;
  if (m.matcher) {
    UErrorCode status = U_ZERO_ERROR;
    icu::LocaleMatcher::Result result = m.matcher->getBestMatchResult(desired, status);
    if (U_SUCCESS(status) && result.getSupportedLocale() != nullptr) {
      // Only the language is returned, so "pt-BR" gives "pt"; the tag with the region serves the
      // log line alone.
      code = result.getSupportedLocale()->getLanguage();
      // The resolved locale carries the user's region, as in "pt-BR".
      icu::Locale resolved = result.makeResolvedLocale(status);
      matchedTag = U_SUCCESS(status) ? languageTag(resolved) : code;
    }
  }
  logging::Infof("Matched tag is %s", matchedTag);
  logging::Infof("Returning locale %s", code);
  return code;
}

std::string GetLocale() { return GetLocale(platform::UserLocale); }

std::string GetLocale(const std::function<Result<std::string>()>& locale) {
  auto ietf = locale();
  if (!ietf) {
    logging::Warnf("Could not determine locale, defaulting to English: %s", ietf.error().text);
    // Returns before any matching, so this case logs a single warning and no choice.
    return SupportedLanguages().front();
  }
  logging::Infof("User IETF is %s", *ietf);
  return MatchLanguage(*ietf);
}

}  // namespace util
