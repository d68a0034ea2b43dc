// The page's language: the user's stored choice, or the system's locale.

#include "backend/backend.h"
#include "logging/log.h"
#include "util/languages.h"

namespace backend {

// A code this build has no message set for (a store written by another
// version, or edited) reads as no choice.
std::string Backend::GetLanguage() const { return settings_.Get(setting::kLanguage); }

std::string Backend::SetLanguage(const std::string& code) {
  if (!code.empty() && !setting::IsSupportedLanguage(code)) return "";
  logging::Infof("Setting language to [%s]\n", code.empty() ? "system" : code);
  return WriteFailure(code.empty() ? settings_.Clear(&setting::kLanguage) : settings_.Set(setting::kLanguage, code));
}

std::string Backend::GetLocale() {
  if (std::string chosen = GetLanguage(); !chosen.empty()) {
    logging::Infof("Returning chosen locale %s", chosen);
    return chosen;
  }
  return util::GetLocale();
}

std::string Backend::notificationLanguage() {
  if (std::string chosen = GetLanguage(); !chosen.empty()) return chosen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!systemLanguage_.empty()) return systemLanguage_;
  }
  // Matched outside the lock; two first notifications at once match twice.
  std::string matched = util::GetLocale();
  std::lock_guard<std::mutex> lock(mu_);
  systemLanguage_ = matched;
  return matched;
}

}  // namespace backend
