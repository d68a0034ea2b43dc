#pragma once

// Readings of the graphics adapters' sensors as the system offers them: the
// kernel's hwmon files (AMD cards on Linux) and NVIDIA's nvidia-smi listing.
// A figure the system does not give, or gives in a form that cannot be read,
// is absent, never guessed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

struct SensorReading {
  std::string vendor;   // "AMD", "NVIDIA", "INTEL" or "" for another PCI vendor
  std::string pciSlot;  // "0000:03:00.0", lower case; "" when unknown
  std::string name;     // nvidia-smi's adapter name; "" from hwmon
  std::optional<double> temperatureC;
  std::optional<double> fanPercent;
  std::optional<double> fanRpm;
  std::optional<double> powerW;
};

// Every DRM card under `sysfsRoot`/class/drm with a hwmon folder, in PCI slot
// order: temp1_input (millidegrees), pwm1 with pwm1_max (else fan1_input in
// revolutions a minute) and power1_average (else power1_input, microwatts).
// A missing root, card or file gives fewer readings, never an error.
std::vector<SensorReading> ReadHwmon(const std::filesystem::path& sysfsRoot);

// The lines of `nvidia-smi --query-gpu=index,pci.bus_id,name,temperature.gpu,
// fan.speed,power.draw --format=csv,noheader,nounits`, in PCI slot order.
// Lines that do not have that shape are skipped; "[N/A]" and the like leave
// the figure absent.
std::vector<SensorReading> ParseNvidiaSmi(std::string_view output);

// "00000000:01:00.0" (nvidia-smi) or "0000:01:00.0" (sysfs) as
// "0000:01:00.0"; "" when it is neither.
std::string NormalisePciSlot(std::string_view slot);

}  // namespace telemetry
