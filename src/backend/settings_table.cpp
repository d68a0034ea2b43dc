/*
 * Turns setting values into stored text and back, and checks them in both directions against the
 * rows of the table. A read fetches the stored text, parses it by the row's kind and falls back to
 * the row's default when the text is missing or not accepted. Every write, single or grouped,
 * becomes a SettingsChange and goes through Settings::Write, which looks for refusals before it
 * touches the store. The variant AnySetting lets callers that know only a key reach the same typed
 * reads and writes.
 */
#include "backend/settings_table.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "kvstore/store.h"
#include "logging/log.h"
#include "util/languages.h"

namespace backend {

namespace setting {

// The match is exact, so "JA" and "ja-JP" are not taken for "ja".
bool IsSupportedLanguage(std::string_view code) {
  const auto& codes = util::SupportedLanguages();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool IsListenAddress(std::string_view address) { return metrics::ParseListenAddress(address).has_value(); }

// With 32 bytes of randomness the token is exactly 64 digits long. Capital hexadecimal digits are
// refused.
bool IsMetricsToken(std::string_view token) {
  return token.size() == 2 * kMetricsTokenBytes &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A HASH160 is 20 bytes, hence 40 digits, in lower case as for the token.
bool IsKeyHash(std::string_view hash) {
  return hash.size() == 40 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsRigName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters where char is signed: a byte of a UTF-8 letter such as 0xC3 would be
    // negative there and fail the comparison with 0x20. Only control bytes and DEL are refused.
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  });
}

}  // namespace setting

const std::vector<AnySetting>& AllSettings() {
  using namespace setting;
  // The rows are pointers to the constants in the header, so comparing two AnySetting values
  // compares addresses, not contents. A setting left out of this list still works through its
  // typed constant, but FindSetting cannot find it.
  static const std::vector<AnySetting> kAll = {
      &kTestnet,          &kPool,
      &kEnableIntegrated, &kDebugging,
      &kClosedSource,     &kSkipTesshashVerify,
      &kStoppedByUser,    &kLanguage,
      &kPagePort,         &kTempGuard,
      &kTempGuardLimit,   &kTempGuardResume,
      &kPauseWhenInUse,   &kPauseIdleMinutes,
      &kMetrics,          &kMetricsAddress,
      &kMetricsToken,     &kWalletKeyHash,
      &kRigName,
  };
  return kAll;
}

std::string_view KeyOf(const AnySetting& setting) {
  return std::visit([](const auto* row) { return row->key; }, setting);
}

std::optional<AnySetting> FindSetting(std::string_view key) {
  for (const auto& row : AllSettings()) {
    if (KeyOf(row) == key) return row;
  }
  return std::nullopt;
}

std::optional<bool> ParseTruth(const TruthSetting&, std::string_view stored) {
  if (stored == "1") return true;
  if (stored == "0") return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInteger(const IntegerSetting& setting, std::string_view stored) {
  // A signed decimal integer and nothing else: " 2" and "2x" are none, and
  // one sign at most: "+5" is 5, "+-5" none.
  const char* begin = stored.data();
  const char* end = begin + stored.size();
  if (begin == end) return std::nullopt;
  // std::from_chars takes a minus sign but no plus, so one plus is skipped here. In "+-5" it is
  // left in place and the parse fails on it; "++5" loses one and fails on the other; a lone "+"
  // fails too.
  if (*begin == '+' && end - begin > 1 && begin[1] != '-') begin++;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The error code catches text without digits and numbers too large for 64 bits; the pointer
  // check catches a tail, as in "2x".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (value < setting.lowest || value > setting.highest) return std::nullopt;
  return value;
}

std::optional<std::string> ParseText(const TextSetting& setting, std::string_view stored) {
  // The default passes even where `accepts` would refuse it: an empty language is no supported
  // code, yet it is the value that means no choice.
  if (stored == setting.fallback || setting.accepts(stored)) return std::string(stored);
  return std::nullopt;
}

namespace {

std::string truthText(bool value) { return value ? "1" : "0"; }

}  // namespace

SettingsChange& SettingsChange::Set(const TruthSetting& setting, bool value) {
  entries_.push_back({std::string(setting.key), truthText(value), ""});
  return *this;
}

// An out-of-range value is still queued, together with its refusal, so that calls can be chained.
// Settings::Write reports the refusal later: 1000 for a limit of 50 to 100 stops the whole change.
SettingsChange& SettingsChange::Set(const IntegerSetting& setting, std::int64_t value) {
  std::string refusal;
  if (value < setting.lowest || value > setting.highest) {
    refusal = std::string(setting.key) + " takes a whole number from " + std::to_string(setting.lowest) + " to " +
              std::to_string(setting.highest) + ", not " + std::to_string(value);
  }
  entries_.push_back({std::string(setting.key), std::to_string(value), std::move(refusal)});
  return *this;
}

SettingsChange& SettingsChange::Set(const TextSetting& setting, std::string value) {
  std::string refusal;
  // The check and the message both need `value`, so they come before it is moved into the entry.
  if (!ParseText(setting, value)) refusal = std::string(setting.key) + " does not take \"" + value + "\"";
  entries_.push_back({std::string(setting.key), std::move(value), std::move(refusal)});
  return *this;
}

SettingsChange& SettingsChange::Clear(const AnySetting& setting) {
  // An entry without text tells Settings::Write to delete the key.
  entries_.push_back({std::string(KeyOf(setting)), std::nullopt, ""});
  return *this;
}

// The constructors, destructor and moves are defined here because the header only forward-declares
// kvstore::Store, and destroying a unique_ptr needs the complete type.
Settings::Settings(std::unique_ptr<kvstore::Store> store) : store_(std::move(store)) {}
Settings::Settings() = default;
Settings::~Settings() = default;
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;

util::Result<Settings> Settings::Open(const std::string& path) {
  auto store = kvstore::Store::Open(path);
  if (!store) return std::unexpected(store.error());
  return Settings(std::move(*store));
}

std::optional<std::string> Settings::stored(std::string_view key) const {
  // Without a store every key looks unwritten, so the Get methods answer with defaults.
  if (!store_) return std::nullopt;
  return store_->Get(std::string(key));
}

bool Settings::Get(const TruthSetting& setting) const {
  auto text = stored(setting.key);
  // The default comes in twice: for a key with no stored text, and for a text that does not parse.
  return text ? ParseTruth(setting, *text).value_or(setting.fallback) : setting.fallback;
}

std::int64_t Settings::Get(const IntegerSetting& setting) const {
  auto text = stored(setting.key);
  return text ? ParseInteger(setting, *text).value_or(setting.fallback) : setting.fallback;
}

std::string Settings::Get(const TextSetting& setting) const {
  auto text = stored(setting.key);
  if (!text) return std::string(setting.fallback);
  return ParseText(setting, *text).value_or(std::string(setting.fallback));
}

std::string WriteFailure(const util::Status& written) { return written ? "" : written.error().text; }

util::Status Settings::Write(const SettingsChange& change) {
  // All entries are checked before the first is written, so one refused value keeps the valid ones
  // beside it out of the store as well.
  for (const auto& entry : change.entries_) {
    if (!entry.refusal.empty()) {
      logging::Errorf("Not saving a setting: %s", entry.refusal);
      return util::Fail(entry.refusal);
    }
  }
  // This comes after the refusals, so a copy without a store still rejects a value out of range.
  if (!store_) return util::Ok();
  // A single Update carries all entries, which is what lets them be stored together or not at all.
  auto written = store_->Update([&](kvstore::Tx& tx) {
    for (const auto& entry : change.entries_) {
      if (entry.text) tx.Set(entry.key, *entry.text);
      else tx.Delete(entry.key);
    }
  });
  if (!written) logging::Errorf("Error saving a setting: %s", written.error().text);
  return written;
}

util::Status Settings::Set(const TruthSetting& setting, bool value) {
  return Write(SettingsChange().Set(setting, value));
}
util::Status Settings::Set(const IntegerSetting& setting, std::int64_t value) {
  return Write(SettingsChange().Set(setting, value));
}
util::Status Settings::Set(const TextSetting& setting, std::string value) {
  return Write(SettingsChange().Set(setting, std::move(value)));
}
util::Status Settings::Clear(const AnySetting& setting) { return Write(SettingsChange().Clear(setting)); }

// The visitor picks the Get that fits the row's kind, so the text shows the value in effect: with
// nothing stored, "tempGuardLimit" gives "80".
std::string Settings::TextOf(const AnySetting& setting) const {
  struct {
    const Settings& self;
    std::string operator()(const TruthSetting* row) const { return truthText(self.Get(*row)); }
    std::string operator()(const IntegerSetting* row) const { return std::to_string(self.Get(*row)); }
    std::string operator()(const TextSetting* row) const { return self.Get(*row); }
  } text{*this};
  return std::visit(text, setting);
}

util::Status Settings::SetFromText(const AnySetting& setting, std::string_view text) {
  struct {
    Settings& self;
    std::string_view text;
    util::Status operator()(const TruthSetting* row) const {
      // The words "true" and "false" are accepted only here, as input. They are stored as "1" and
      // "0", and a stored "true" reads as the default.
      if (text == "1" || text == "true") return self.Set(*row, true);
      if (text == "0" || text == "false") return self.Set(*row, false);
      return util::Fail(std::string(row->key) + " is 1 (true) or 0 (false), not \"" + std::string(text) + "\"");
    }
    util::Status operator()(const IntegerSetting* row) const {
      // Parsed without the limits, so that the refusal can name them.
      IntegerSetting unbounded = *row;
      // For the page's port, "65536" now parses and is refused by Set, which names the limits;
      // "80x" does not parse and is refused just below.
      unbounded.lowest = std::numeric_limits<std::int64_t>::min();
      unbounded.highest = std::numeric_limits<std::int64_t>::max();
      auto value = ParseInteger(unbounded, text);
      if (!value) {
        return util::Fail(std::string(row->key) + " takes a whole number from " + std::to_string(row->lowest) + " to " +
                          std::to_string(row->highest) + ", not \"" + std::string(text) + "\"");
      }
      return self.Set(*row, *value);
    }
    util::Status operator()(const TextSetting* row) const { return self.Set(*row, std::string(text)); }
  } set{*this, text};
  return std::visit(set, setting);
}

}  // namespace backend
