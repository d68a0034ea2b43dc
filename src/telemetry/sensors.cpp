/*
 * Turns hwmon files and nvidia-smi text into SensorReading lists sorted by PCI slot. Both sources
 * pass their figures through the same strict number parser and range check, so a bad figure
 * becomes absent while the rest of its reading stays. Slots from both are brought to one
 * fixed-width lower-case form, which is what lets the sort compare them as plain text.
 */
#include "telemetry/sensors.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "platform/platform.h"

namespace telemetry {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be a number: "65000\n" gives 65000, while "12 W" and "[N/A]" give
// nothing because characters are left over or none can be read.
std::optional<double> number(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars accepts "nan", and NaN would slip through within(), where both comparisons with it
  // are false.
  if (value != value) return std::nullopt;  // NaN
  return value;
}

// A sysfs attribute is short; a file larger than `limit` is not one.
std::optional<std::string> readSmall(const std::filesystem::path& path, std::size_t limit = 64) {
  std::FILE* in = platform::OpenStdioFile(platform::PathToUtf8(path), "rb");
  if (in == nullptr) return std::nullopt;
  std::string text(limit, '\0');
  // A read that fills the buffer counts as too long, because more may follow; with the default
  // limit the longest accepted file is 63 bytes.
  text.resize(std::fread(text.data(), 1, text.size(), in));
  std::fclose(in);
  if (text.size() == limit) return std::nullopt;
  return text;
}

std::optional<double> readNumber(const std::filesystem::path& path) {
  auto text = readSmall(path);
  if (!text) return std::nullopt;
  return number(*text);
}

// Figures outside what any adapter can show come from a broken sensor.
std::optional<double> within(std::optional<double> v, double low, double high) {
  if (!v || *v < low || *v > high) return std::nullopt;
  return v;
}

// The sysfs text ends in a newline and may use either case, so it is trimmed and lowered before
// the comparison.
std::string vendorOf(std::string_view pciVendorId) {
  std::string id(trim(pciVendorId));
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  if (id == "0x1002") return "AMD";
  if (id == "0x10de") return "NVIDIA";
  if (id == "0x8086") return "INTEL";
  return "";
}

// PCI_SLOT_NAME from the device's uevent, else the name its link points to.
std::string slotOf(const std::filesystem::path& device) {
  // uevent holds several lines, hence the larger limit. The first PCI_SLOT_NAME line settles the
  // result; the link is consulted only when no such line is found.
  if (auto uevent = readSmall(device / "uevent", 4096)) {
    std::string_view rest = *uevent;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.starts_with("PCI_SLOT_NAME=")) return NormalisePciSlot(trim(line.substr(14)));
    }
  }
  // A device entry that is not a symbolic link sets ec, and the slot is then unknown.
  std::error_code ec;
  auto target = std::filesystem::read_symlink(device, ec);
  if (!ec) return NormalisePciSlot(target.filename().string());
  return "";
}

// "card0", not the connectors "card0-DP-1" nor render nodes.
bool isCardEntry(const std::string& name) {
  // The length check is needed because all_of is true for an empty range, which would let a bare
  // "card" pass.
  if (!name.starts_with("card") || name.size() == 4) return false;
  return std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<SensorReading> readCard(const std::filesystem::path& card) {
  const auto device = card / "device";
  std::error_code ec;
  std::filesystem::path hwmon;
  // Directory order is unspecified, so the smallest path is taken to get the same folder each
  // time. The comparison is textual: hwmon10 comes before hwmon9.
  for (const auto& entry : std::filesystem::directory_iterator(device / "hwmon", ec)) {
    if (entry.path().filename().string().starts_with("hwmon")) {
      if (hwmon.empty() || entry.path() < hwmon) hwmon = entry.path();
    }
  }
  // Without a hwmon folder there is no reading at all. With an empty one the card is still
  // reported, its figures absent, so it keeps its place in the order.
  if (ec || hwmon.empty()) return std::nullopt;

  SensorReading r;
  if (auto vendor = readSmall(device / "vendor")) r.vendor = vendorOf(*vendor);
  r.pciSlot = slotOf(device);
  if (auto milli = readNumber(hwmon / "temp1_input")) r.temperatureC = within(*milli / 1000.0, -40, 150);
  auto pwm = readNumber(hwmon / "pwm1");
  auto pwmMax = readNumber(hwmon / "pwm1_max");
  if (pwm && !pwmMax) pwmMax = 255;  // the hwmon default scale
  // 102 of 255 gives 40 percent. A maximum of zero is refused before the division, and 300 of 255
  // is dropped as out of range, not clamped to 100.
  if (pwm && *pwmMax > 0) r.fanPercent = within(*pwm * 100.0 / *pwmMax, 0, 100);
  // Revolutions are read only when no percentage came out, so a reading never carries both.
  if (!r.fanPercent) r.fanRpm = within(readNumber(hwmon / "fan1_input"), 0, 30000);
  auto micro = readNumber(hwmon / "power1_average");
  // Falls back when the average is missing or unreadable. A number that is merely out of range,
  // such as -5, does not fall back; the power is then absent.
  if (!micro) micro = readNumber(hwmon / "power1_input");
  if (micro) r.powerW = within(*micro / 1e6, 0, 2000);
  return r;
}

// Splits at ", " the way nvidia-smi's CSV writer separates fields.
std::vector<std::string_view> csvFields(std::string_view line) {
  // The fields are views into the caller's text and must not outlive it. An empty line yields one
  // empty field.
  std::vector<std::string_view> fields;
  while (true) {
    auto comma = line.find(',');
    fields.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return fields;
}

// Normalised slots all have twelve characters with zero-padded hexadecimal digits, so text order
// is slot order. Unknown slots are empty and sort first.
bool bySlot(const SensorReading& a, const SensorReading& b) { return a.pciSlot < b.pciSlot; }

}  // namespace

std::string NormalisePciSlot(std::string_view slot) {
  slot = trim(slot);
  // domain:bus:device.function, the domain 4 or 8 hexadecimal digits
  auto firstColon = slot.find(':');
  if (firstColon == std::string_view::npos) return "";
  std::string_view domain = slot.substr(0, firstColon);
  std::string_view rest = slot.substr(firstColon + 1);
  // The short form "01:00.0" stops here: what precedes its first colon is two digits long.
  if (domain.size() != 4 && domain.size() != 8) return "";
  if (domain.size() == 8) {
    // A domain whose upper four digits are not zero cannot be shortened without naming another
    // slot.
    if (domain.substr(0, 4) != "0000") return "";
    domain.remove_prefix(4);
  }
  if (rest.size() != 7 || rest[2] != ':' || rest[5] != '.') return "";
  std::string out = std::string(domain) + ":" + std::string(rest);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Positions 4, 7 and 10 hold the separators in "0000:01:00.0"; every other character must be a
    // hexadecimal digit.
    if (i == 4 || i == 7 || i == 10) continue;
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (!std::isxdigit(c)) return "";
    out[i] = static_cast<char>(std::tolower(c));
  }
  return out;
}

std::vector<SensorReading> ReadHwmon(const std::filesystem::path& sysfsRoot) {
  std::vector<SensorReading> readings;
  std::error_code ec;
  // A missing directory sets ec and yields an end iterator, so the loop does not run and the
  // result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(sysfsRoot / "class" / "drm", ec)) {
    if (!isCardEntry(entry.path().filename().string())) continue;
    if (auto r = readCard(entry.path())) readings.push_back(std::move(*r));
  }
  std::stable_sort(readings.begin(), readings.end(), bySlot);
  return readings;
}

std::vector<SensorReading> ParseNvidiaSmi(std::string_view output) {
  std::vector<SensorReading> readings;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = trim(output.substr(0, end));
    // Advance before any check below can skip the line; otherwise a bad line would be parsed
    // forever.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    auto fields = csvFields(line);
    // index, bus id, name (which may hold commas), temperature, fan, power
    if (fields.size() < 6) continue;
    int index = 0;
    // The index only proves that this is a data line, which rules out a header. It is not stored,
    // as the slot decides the order.
    auto [p, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), index);
    if (ec != std::errc() || p != fields[0].data() + fields[0].size() || index < 0) continue;
    SensorReading r;
    r.vendor = "NVIDIA";
    r.pciSlot = NormalisePciSlot(fields[1]);
    if (r.pciSlot.empty()) continue;
    const std::size_t n = fields.size();
    // The name runs from field 2 to the fourth field from the end. With six fields both are the
    // same one; with seven, a comma split the name in two. All fields view the same buffer, so the
    // pointer difference spans the original text, comma included.
    std::string_view first = fields[2];
    std::string_view last = fields[n - 4];
    r.name = std::string(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
    // Counted from the end, because commas in the name shift the positions from the front.
    r.temperatureC = within(number(fields[n - 3]), -40, 150);
    r.fanPercent = within(number(fields[n - 2]), 0, 100);
    r.powerW = within(number(fields[n - 1]), 0, 2000);
    readings.push_back(std::move(r));
  }
  std::stable_sort(readings.begin(), readings.end(), bySlot);
  return readings;
}

}  // namespace telemetry
