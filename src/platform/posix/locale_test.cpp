/*
 * Runs UserLocale over a table of environments and compares the returned tag, or the failure, with
 * what each row expects. Every row sets or unsets all three variables, so nothing carries over
 * from the row before. The environment belongs to the whole process and is not restored: after the
 * last row all three are unset.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/platform.h"

namespace platform {
namespace {

struct LocaleCase {
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  const char* tag;  // nullptr: cannot be determined
};

// Null removes the variable, while "" leaves it set but empty; the table needs both states.
void setOrUnset(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

TEST(UserLocale, EnvironmentInPrecedenceOrder) {
  const LocaleCase cases[] = {
      {nullptr, nullptr, "pt_BR.UTF-8", "pt-BR"},
      {nullptr, nullptr, "de_DE", "de-DE"},
      {nullptr, nullptr, "sr_RS.UTF-8@latin", "sr-RS"},
      {nullptr, nullptr, "fi", "fi"},
      {nullptr, "fr_FR.UTF-8", "pt_BR.UTF-8", "fr-FR"},
      {"ja_JP.eucJP", "fr_FR.UTF-8", "pt_BR.UTF-8", "ja-JP"},
      {"", "", "en_GB.UTF-8", "en-GB"},  // empty counts as unset
      {nullptr, nullptr, "C", "en"},
      {nullptr, nullptr, "C.UTF-8", "en"},
      {nullptr, nullptr, "POSIX", "en"},
      {"C", nullptr, "pt_BR.UTF-8", "en"},  // LC_ALL=C overrides the rest
      {nullptr, nullptr, ".UTF-8", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    setOrUnset("LC_ALL", c.lcAll);
    setOrUnset("LC_MESSAGES", c.lcMessages);
    setOrUnset("LANG", c.lang);
    auto tag = UserLocale();
    // Names the failing row: the third one reads "-|-|sr_RS.UTF-8@latin", with "-" for an unset
    // variable.
    std::string label = std::string(c.lcAll ? c.lcAll : "-") + "|" + (c.lcMessages ? c.lcMessages : "-") + "|" +
                        (c.lang ? c.lang : "-");
    if (c.tag) {
      ASSERT_TRUE(tag) << label << ": " << tag.error().text;
      EXPECT_EQ(*tag, c.tag) << label;
    } else {
      ASSERT_FALSE(tag) << label << " gave " << *tag;
      EXPECT_FALSE(tag.error().text.empty());
    }
  }
}

}  // namespace
}  // namespace platform
