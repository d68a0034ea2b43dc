// The page's language: the user's stored choice, or the system's locale.

#include <algorithm>

#include "backend/backend.h"
#include "kvstore/store.h"
#include "logging/log.h"
#include "util/languages.h"

namespace backend {

namespace {

bool supported(const std::string& code) {
  const auto& codes = util::SupportedLanguages();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::string Backend::GetLanguage() const {
  if (!settings_) return "";
  auto value = settings_->Get("language");
  // A code this build has no message set for (a store written by another
  // version, or edited) counts as no choice.
  return value && supported(*value) ? *value : "";
}

void Backend::SetLanguage(const std::string& code) {
  if (!code.empty() && !supported(code)) return;
  logging::Infof("Setting language to [%s]\n", code.empty() ? "system" : code);
  if (!settings_) return;
  (void)settings_->Update([&](kvstore::Tx& tx) {
    if (code.empty()) tx.Delete("language");
    else tx.Set("language", code);
  });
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
