/*
 * Checks the wording of desktop notifications from two sides. The first test hands
 * WordNotification a small map of its own and goes through fallback to English and placeholder
 * filling case by case. The second takes the real sets from NotificationTexts and compares their
 * texts with the English ones, without filling anything in.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/notification_texts.h"

namespace backend {
namespace {

using Words = std::pair<std::string, std::string>;

TEST(WordNotification, TakesTheLanguagesTextsAndEnglishWhereItLacksOne) {
  // "de" lacks both cool texts, so they must come from English; "xx" is not JSON at all, which the
  // lookup has to pass over without throwing.
  const std::map<std::string, std::string_view> texts = {
      {"en", R"({"hot_title": "Too hot", "hot": "{name} is at {temp} °C.", "cool_title": "Cool", "cool": "Cool again."})"},
      {"de", R"({"hot_title": "Zu heiß", "hot": "{name} hat {temp} °C."})"},
      {"xx", "not an object"},
  };
  struct Case {
    std::string language, key;
    std::map<std::string, std::string> values;
    Words expected;
  };
  const Case cases[] = {
      {"de", "hot", {{"name", "RX 580"}, {"temp", "91"}}, {"Zu heiß", "RX 580 hat 91 °C."}},
      {"de", "cool", {}, {"Cool", "Cool again."}},
      {"en", "hot", {{"name", "RX 580"}, {"temp", "91"}}, {"Too hot", "RX 580 is at 91 °C."}},
      {"sv", "hot", {{"name", "A"}, {"temp", "1"}}, {"Too hot", "A is at 1 °C."}},
      {"xx", "cool", {}, {"Cool", "Cool again."}},
      // A value is put in as it is, even one that looks like a placeholder;
      // a placeholder without a value stays.
      {"en", "hot", {{"name", "{temp}"}}, {"Too hot", "{temp} is at {temp} °C."}},
      {"en", "gone", {}, {"gone_title", "gone"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WordNotification(texts, c.language, c.key, c.values), c.expected) << c.language << " " << c.key;
  }
}

// Every language words each notification with the placeholders English
// has, so that no figure is lost in a translation.
TEST(NotificationTexts, EveryLanguageHasEveryTextWithItsPlaceholders) {
  const auto& texts = NotificationTexts();
  ASSERT_EQ(texts.size(), 20u);
  const auto english = nlohmann::json::parse(texts.at("en"));
  ASSERT_EQ(english.size(), 6u);
  const std::regex placeholder(R"(\{[a-z]+\})");
  const auto placeholders = [&](const std::string& text) {
    // A multiset ignores order but counts repeats: a translation may put {temp} before {name}, yet
    // using {name} twice where English has it once fails.
    std::multiset<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
      found.insert(it->str());
    }
    return found;
  };
  for (const auto& [code, group] : texts) {
    const auto set = nlohmann::json::parse(group);
    // The loop follows the English keys, so a missing translation fails while an extra key goes
    // unreported.
    for (const auto& [key, text] : english.items()) {
      ASSERT_TRUE(set.contains(key) && set[key].is_string()) << code << " " << key;
      EXPECT_EQ(placeholders(set[key].get<std::string>()), placeholders(text.get<std::string>())) << code << " " << key;
    }
  }
}

}  // namespace
}  // namespace backend
