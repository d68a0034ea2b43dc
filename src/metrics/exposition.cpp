#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "util/utf8.h"

namespace metrics {

namespace {

std::string escape(std::string_view outside, bool quotes) {
  // The exposition is UTF-8 throughout; names from the system may not be.
  const std::string text = util::ValidUtf8(outside);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return escape(value, true); }
std::string EscapeHelp(std::string_view help) { return escape(help, false); }

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // Whole numbers in full (a hash rate reads 2000000000, not 2e+09); others
  // in the shortest form that reads back exactly.
  const bool whole = std::abs(value) < 1e15 && value == std::trunc(value);
  // A whole number under 1e15 has at most 15 digits and a sign, which fits the buffer. From 1e15
  // on, to_chars picks the shorter of fixed and scientific notation, so 1e15 itself reads 1e+15.
  auto [end, ec] = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                         : std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

void Exposition::Family(std::string_view name, Type type, std::string_view help) {
  family_ = name;
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += EscapeHelp(help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += type == Type::kCounter ? " counter\n" : " gauge\n";
}

void Exposition::Sample(const Labels& labels, double value, std::string_view suffix) {
  text_ += family_;
  // The suffix joins only this sample's name; the header lines keep the bare family name.
  text_ += suffix;
  if (!labels.empty()) {
    text_ += '{';
    bool first = true;
    for (const auto& [name, labelValue] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_ += name;
      text_ += "=\"";
      text_ += EscapeLabelValue(labelValue);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += FormatValue(value);
  text_ += '\n';
}

}  // namespace metrics
