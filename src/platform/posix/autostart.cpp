// Login autostart through an XDG autostart entry: a desktop entry file in
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart) that the session
// manager starts at login.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform.h"

namespace platform {
namespace {

std::optional<std::string> autostartDir() {
  // Relative values of XDG_CONFIG_HOME are invalid and must be ignored.
  if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return JoinPath(*xdg, "autostart");
  }
  if (auto home = GetEnv("HOME"); home && !home->empty()) return *home + "/.config/autostart";
  return std::nullopt;
}

base::Result<std::string> entryPath(const std::string& name) {
  auto dir = autostartDir();
  if (!dir) return base::Fail("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  return JoinPath(*dir, name + ".desktop");
}

// Escapes a value of type string: the file format's own escapes, applied
// after any quoting of the Exec key.
std::string escapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The Exec value that runs `program` with no arguments, whatever characters
// its path holds: one quoted argument, with the characters that stay special
// inside quotes escaped, and "%" doubled so it is no field code.
std::string DesktopExecValue(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escapeValue(quoted);
}

}  // namespace

base::Status RegisterAutoStart(const std::string& name, const std::string& displayName,
                               const std::string& command) {
  auto path = entryPath(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
  if (ec) return base::Fail("mkdir " + std::filesystem::path(*path).parent_path().string() + ": " + ec.message());

  std::string entry = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=" + escapeValue(displayName) + "\n"
                      "Exec=" + DesktopExecValue(command) + "\n"
                      "X-GNOME-Autostart-enabled=true\n";

  // Written beside the entry and renamed over it, so the session manager
  // never reads half an entry.
  std::string temporary = *path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail("open " + temporary + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < entry.size()) {
    ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return base::Fail("write " + temporary + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path->c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return base::Fail("rename " + temporary + ": " + std::strerror(err));
  }
  return base::Ok();
}

base::Status UnregisterAutoStart(const std::string& name) {
  auto path = entryPath(name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Fail("remove " + *path + ": " + std::strerror(errno));
  }
  return base::Ok();
}

// An entry the user switched off in the desktop's own settings stays on disk
// with one of these keys; it no longer starts anything.
bool AutoStartRegistered(const std::string& name) {
  auto path = entryPath(name);
  if (!path) return false;
  std::ifstream in(*path);
  if (!in) return false;
  bool inMainGroup = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace platform
