#pragma once

// A writer of the Prometheus text exposition format, version 0.0.4: each
// metric family is announced once by its HELP and TYPE lines, then its
// samples follow, one a line, with label values escaped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// The Content-Type a scrape answers with.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  enum class Type { kGauge, kCounter };

  // Starts a family; its samples follow with Sample. A family announced
  // twice, or a sample outside its family, would make the scrape invalid, so
  // callers write each family in one piece.
  void Family(std::string_view name, Type type, std::string_view help);
  // One sample of the current family; `suffix` is added to the family's name
  // (a histogram's "_bucket", empty for gauges and counters).
  void Sample(const Labels& labels, double value, std::string_view suffix = {});

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string family_;
};

// Backslash, double quote and line feed become \\, \" and \n.
std::string EscapeLabelValue(std::string_view value);
// Backslash and line feed become \\ and \n (a HELP text keeps its quotes).
std::string EscapeHelp(std::string_view help);
// The shortest text that reads back as the same double; "NaN", "+Inf", "-Inf".
std::string FormatValue(double value);

}  // namespace metrics
