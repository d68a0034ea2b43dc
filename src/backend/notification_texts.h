#pragma once

// The desktop notifications' texts in every language the page speaks.

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace backend {

// By language code, the "notification" group of that language's message set
// as JSON text; a language without one is absent.
const std::map<std::string, std::string_view>& NotificationTexts();

// The title and body of the notification `key` (its texts are "KEY_title"
// and "KEY") in `language`, each text English where the language lacks it,
// with the {placeholders} the page's catalogue would fill filled from
// `values`; a text neither has reads as its key.
std::pair<std::string, std::string> WordNotification(const std::map<std::string, std::string_view>& texts,
                                                     const std::string& language, const std::string& key,
                                                     const std::map<std::string, std::string>& values);

}  // namespace backend
