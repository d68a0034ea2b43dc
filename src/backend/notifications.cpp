// Desktop notifications worded from the page's message sets, so that they
// read in the language the page shows.

#include <nlohmann/json.hpp>

#include "backend/notification_texts.h"

namespace backend {

namespace {

std::string lookUp(const std::map<std::string, std::string_view>& texts, const std::string& language,
                   const std::string& key) {
  for (const std::string& code : {language, std::string("en")}) {
    auto set = texts.find(code);
    if (set == texts.end()) continue;
    auto group = nlohmann::json::parse(set->second, nullptr, false);
    if (!group.is_object()) continue;
    auto text = group.find(key);
    if (text != group.end() && text->is_string()) return text->get<std::string>();
  }
  return key;
}

// "{name}" becomes the value of name; a brace without a known name stays.
std::string fillIn(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t open = text.find('{', at);
    std::size_t close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) break;
    auto value = values.find(text.substr(open + 1, close - open - 1));
    out.append(text, at, open - at);
    if (value != values.end()) {
      out += value->second;
    } else {
      out.append(text, open, close - open + 1);
    }
    at = close + 1;
  }
  out.append(text, at);
  return out;
}

}  // namespace

std::pair<std::string, std::string> WordNotification(const std::map<std::string, std::string_view>& texts,
                                                     const std::string& language, const std::string& key,
                                                     const std::map<std::string, std::string>& values) {
  return {fillIn(lookUp(texts, language, key + "_title"), values), fillIn(lookUp(texts, language, key), values)};
}

}  // namespace backend
