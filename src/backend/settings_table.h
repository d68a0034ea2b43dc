#pragma once

// Every setting the program keeps, declared once: its key in "settings.db",
// its kind, its default and the values it may take. Settings are read and
// written only through this table. A stored value the table does not accept
// (written by another version, edited by hand, or out of range) reads as the
// default, so no caller ever sees a limit of 1000 °C or a pause of 2^63
// minutes.
//
// Truth values are stored as "1" and "0", integers in decimal, texts as they
// are.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metrics/server.h"
#include "telemetry/guard.h"
#include "util/result.h"

namespace kvstore {
class Store;
}

namespace backend {

struct TruthSetting {
  std::string_view key;
  bool fallback;
};

struct IntegerSetting {
  std::string_view key;
  std::int64_t fallback;
  std::int64_t lowest;
  std::int64_t highest;
};

struct TextSetting {
  std::string_view key;
  std::string_view fallback;
  // Whether a value other than the default may be stored and read back.
  bool (*accepts)(std::string_view value);
};

namespace setting {

bool IsSupportedLanguage(std::string_view code);
bool IsListenAddress(std::string_view address);
bool IsMetricsToken(std::string_view token);
bool IsKeyHash(std::string_view hash);
bool IsRigName(std::string_view name);

// The bytes of randomness in a metrics token, written as twice as many
// hexadecimal digits.
inline constexpr int kMetricsTokenBytes = 32;

// The network: the test network when true.
inline constexpr TruthSetting kTestnet{"testnet", false};
// The chosen pool's identifier; 0 until one is chosen.
inline constexpr IntegerSetting kPool{"pool", 0, 0, 2147483647};
inline constexpr TruthSetting kEnableIntegrated{"enableIntegrated", false};
// Miner output in debug.log.
inline constexpr TruthSetting kDebugging{"debugging", false};
// Stored as the page sets them and never read: the program answers false.
inline constexpr TruthSetting kClosedSource{"closedsource", false};
inline constexpr TruthSetting kSkipTesshashVerify{"skiptesshashverify", false};
// The user pressed Stop: a headless start does not resume mining.
inline constexpr TruthSetting kStoppedByUser{"stoppedByUser", false};
// The page's language; empty: the system's locale decides.
inline constexpr TextSetting kLanguage{"language", "", IsSupportedLanguage};
// The page's fixed port in web mode; 0: any free port.
inline constexpr IntegerSetting kPagePort{"pagePort", 0, 0, 65535};
// The temperature guard, in °C, within the guard's own limits (which also
// keep the resume temperature a few degrees below the limit).
inline constexpr TruthSetting kTempGuard{"tempGuard", false};
inline constexpr IntegerSetting kTempGuardLimit{"tempGuardLimit", 80, telemetry::kGuardLowestLimit,
                                                telemetry::kGuardHighestLimit};
inline constexpr IntegerSetting kTempGuardResume{"tempGuardResume", 70, telemetry::kGuardLowestResume,
                                                 telemetry::kGuardHighestLimit - telemetry::kGuardSmallestGap};
// The pause while the computer is in use, and the idle minutes before
// mining resumes.
inline constexpr TruthSetting kPauseWhenInUse{"pauseWhenInUse", false};
inline constexpr IntegerSetting kPauseIdleMinutes{"pauseIdleMinutes", 5, 1, 120};
// The metrics endpoint, where it listens, and the bearer token scrapes from
// other machines must send (made on first use).
inline constexpr TruthSetting kMetrics{"metrics", false};
inline constexpr TextSetting kMetricsAddress{"metricsAddress", metrics::kDefaultAddress, IsListenAddress};
inline constexpr TextSetting kMetricsToken{"metricsToken", "", IsMetricsToken};
// The HASH160 of the wallet's public key, in hexadecimal: a second record of
// the key beside the key file, so that a damaged public key that is still a
// point of the curve is not taken for the wallet's. Empty until the key is
// made or first proven at a send.
inline constexpr TextSetting kWalletKeyHash{"walletKeyHash", "", IsKeyHash};
// The rig's name in the page's title and tab bar and on /metrics; empty: the
// host name. Up to 64 printable characters.
inline constexpr TextSetting kRigName{"rigName", "", IsRigName};

}  // namespace setting

using AnySetting = std::variant<const TruthSetting*, const IntegerSetting*, const TextSetting*>;

// Every row of the table above, in its order.
const std::vector<AnySetting>& AllSettings();
std::string_view KeyOf(const AnySetting& setting);
// The row with this key, for a command line that names settings.
std::optional<AnySetting> FindSetting(std::string_view key);

// What the table makes of a stored text: the value it holds, or nothing
// when the text is not one the setting accepts.
std::optional<bool> ParseTruth(const TruthSetting& setting, std::string_view stored);
std::optional<std::int64_t> ParseInteger(const IntegerSetting& setting, std::string_view stored);
std::optional<std::string> ParseText(const TextSetting& setting, std::string_view stored);

// "" for a write that succeeded, else why it failed: what a setter answers
// the page.
std::string WriteFailure(const util::Status& written);

// The changes of one write, stored together or not at all.
class SettingsChange {
 public:
  SettingsChange& Set(const TruthSetting& setting, bool value);
  SettingsChange& Set(const IntegerSetting& setting, std::int64_t value);
  SettingsChange& Set(const TextSetting& setting, std::string value);
  // Removes the stored value: the setting reads as its default again.
  SettingsChange& Clear(const AnySetting& setting);

 private:
  friend class Settings;
  struct Entry {
    std::string key;
    std::optional<std::string> text;  // nullopt: removed
    std::string refusal;              // why the value cannot be stored, if it cannot
  };
  std::vector<Entry> entries_;
};

// The settings of this copy of the program, over the settings store. Any
// thread may use it; the store serialises reads and writes.
class Settings {
 public:
  // Without a store (a second copy of the program) every setting reads as
  // its default and a write stores nothing and succeeds.
  Settings();
  explicit Settings(std::unique_ptr<kvstore::Store> store);
  ~Settings();
  Settings(Settings&&) noexcept;
  Settings& operator=(Settings&&) noexcept;

  // Opens "settings.db" at `path`, creating it if missing.
  static util::Result<Settings> Open(const std::string& path);
  bool Stored() const { return store_ != nullptr; }

  bool Get(const TruthSetting& setting) const;
  std::int64_t Get(const IntegerSetting& setting) const;
  std::string Get(const TextSetting& setting) const;

  // A value the table does not accept is refused and nothing is written; a
  // write that fails (a full disk, a read-only folder) leaves every value as
  // it was. Either way the answer says why, and the log has it.
  util::Status Write(const SettingsChange& change);
  util::Status Set(const TruthSetting& setting, bool value);
  util::Status Set(const IntegerSetting& setting, std::int64_t value);
  util::Status Set(const TextSetting& setting, std::string value);
  util::Status Clear(const AnySetting& setting);

  // The setting's value as text ("1", "80", "127.0.0.1:9464"), and a value
  // given as text, parsed and checked as a stored one is.
  std::string TextOf(const AnySetting& setting) const;
  util::Status SetFromText(const AnySetting& setting, std::string_view text);

 private:
  std::optional<std::string> stored(std::string_view key) const;
  std::unique_ptr<kvstore::Store> store_;  // set once, before any other thread uses it
};

}  // namespace backend
