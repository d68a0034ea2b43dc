#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "posix/lspci.h"

namespace platform {
namespace {

// lspci prints names between quotes without escaping any quote inside them,
// so a quote closes a field only where the next field or option (-r01) or
// the end of the line follows.
bool closesField(std::string_view line, std::size_t quote) {
  std::size_t next = quote + 1;
  while (next < line.size() && line[next] == ' ') ++next;
  if (next == line.size()) return true;
  return next > quote + 1 && (line[next] == '"' || line[next] == '-');
}

// The fields of one `lspci -mm` line: the slot, then quoted texts (class,
// vendor, device, subsystem vendor, subsystem device) with unquoted options
// in between.
std::vector<std::string> quotedFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  bool first = true;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    if (line[i] == '"') {
      std::size_t j = i + 1;
      std::size_t close = std::string_view::npos;
      for (; j < line.size(); ++j) {
        if (line[j] == '"' && closesField(line, j)) {
          close = j;
          break;
        }
      }
      if (close == std::string_view::npos) {
        fields.emplace_back(line.substr(i + 1));  // unterminated: the rest
        break;
      }
      fields.emplace_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      std::size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      // The slot comes first; later unquoted words are options (-rXX, -pXX).
      if (first) fields.emplace_back(line.substr(i, j - i));
      i = j;
    }
    first = false;
  }
  return fields;
}

// PCI base class 0x03: the class texts lspci prints for it, or "Class 03xx"
// when its name table lacks the subclass.
bool isDisplayClass(const std::string& cls) {
  return cls == "VGA compatible controller" || cls == "XGA compatible controller" || cls == "3D controller" ||
         cls == "Display controller" || cls.starts_with("Class 03");
}

}  // namespace

std::vector<std::string> AdaptersFromLspci(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    auto fields = quotedFields(line);
    // slot, class, vendor, device at least
    if (fields.size() < 4 || !isDisplayClass(fields[1])) continue;
    std::string name = fields[2];
    if (!fields[3].empty()) name += (name.empty() ? "" : " ") + fields[3];
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

base::Result<std::vector<std::string>> ListVideoAdapters() {
  ProcessOptions options;
  options.program = "lspci";
  options.args = {"-mm"};
  options.captureOutput = true;
  auto process = StartProcess(options);
  if (!process) return std::unexpected(process.error());
  std::string output;
  char buffer[4096];
  long n;
  while ((n = (*process)->ReadOutput(buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  // A failing listing still counts with whatever it printed.
  (*process)->Wait();
  return AdaptersFromLspci(output);
}

}  // namespace platform
