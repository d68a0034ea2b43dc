// The project's published miner catalogue (miners.json), the miner archives
// it points to, and Microsoft's runtime installer. The archives hold the
// fake miner programs built beside the world, packed into zip and tar.gz at
// start, so the catalogue carries their true digests.
//
// Program routes:
//   GET /catalogue/miners.json         the catalogue document
//   GET /catalogue/archives/FILE       an archive
//   GET /runtime/vcredist_x64.exe      the runtime installer
// Control routes (under /control/catalogue/):
//   GET  archives      {FILE: {"url", "sha256"}} of every archive served
//   GET  downloads     {FILE: count} of archive downloads so far
//   POST document      the body replaces the catalogue document as sent
//   POST wrong_digest  {"mainExecutableName"}: that entry's digest becomes a
//                      well-formed but wrong one
//   POST serve_wrong   {"file", "times"}: the next `times` downloads of FILE
//                      (-1: all) send other bytes
//   POST stall         {"file", "seconds"}: downloads of FILE send one byte,
//                      then nothing for `seconds` (5), then the rest
//   POST hold          {"file", "on"}: while on, downloads of FILE send the
//                      first half, then 2 kB a second (above a client's
//                      low-speed limit) holding the last byte back, and the
//                      rest once the hold is off
//   POST status        {"file", "status"}: downloads of FILE answer with that
//                      HTTP status and an error page (200: as normal again)
//   POST runtime       {"mode": "normal"|"error_page"}
//   POST answer        {"status", "location"}: the catalogue document comes
//                      with that status (and Location header) instead of 200
//   POST reset         the generated catalogue, no faults, counts zero
// Start-up seed (w.Seed("catalogue")): {"minersDir": folder of the built fake
//   miners}; otherwise $HRM_FAKE_MINERS_DIR, otherwise the build's folder.
//   "windowsMinersDir": folder of the fake miners built for Windows (KIND.exe);
//   with it the "windows" entries point to zip archives of those, named
//   KIND.exe as the published catalogue names them (without it they share
//   this system's archives). "runtimeInstaller": a file served as the
//   runtime installer instead of the built-in bytes (the fake installer built
//   for Windows).

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "world.h"

#ifndef HRM_FAKE_MINERS_DEFAULT_DIR
#define HRM_FAKE_MINERS_DEFAULT_DIR ""
#endif

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Member {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  enum Kind { kFile, kDir, kSymlink } kind = kFile;
  std::string linkTarget;
};

// An archive in memory, zip or tar.gz.
std::string pack(const std::vector<Member>& members, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
    archive_write_set_format_option(a, "zip", "compression-level", "1");
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
  }
  std::string out;
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* bytes, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(bytes), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_mtime(e, 1600000000, 0);
    if (m.kind == Member::kDir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (m.kind == Member::kSymlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, m.linkTarget.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, m.mode);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    archive_write_header(a, e);
    if (m.kind == Member::kFile && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// What the bomb archives unpack to.
constexpr std::size_t kBombBytes = 8u << 20;

struct Archive {
  std::string data;
  std::string sha256;
};

// The fake miners: executable name, vendor classes the catalogue lists it
// for, archive kind, closed source as the real program is.
struct Kind {
  const char* exe;
  std::vector<const char*> vendors;
  bool zip;
  bool closedSource;
};
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"ccminer", {"NVIDIA"}, false, false},
      {"CryptoDredge", {"NVIDIA"}, false, true},
      {"teamredminer", {"AMD"}, false, true},
      {"lyclMiner", {"AMD"}, true, false},
      {"TesshashMiner", {"AMD", "NVIDIA", "INTEL"}, true, false},
  };
  return k;
}

struct State {
  std::mutex mu;
  std::string base;
  std::string runtimeInstaller;                  // set at start, read-only after
  std::map<std::string, Archive> archives;       // guarded by mu; by file name
  std::map<std::string, int> downloads;          // guarded by mu
  std::map<std::string, int> serveWrong;         // guarded by mu; -1: always
  std::map<std::string, int> stallSeconds;      // guarded by mu
  std::map<std::string, int> statusOf;          // guarded by mu; error status a download answers with
  std::set<std::string> held;                    // guarded by mu
  std::condition_variable released;              // a hold ended
  std::string document;                          // guarded by mu
  bool runtimeErrorPage = false;                 // guarded by mu
  int documentStatus = 200;                      // guarded by mu
  std::string documentLocation;                  // guarded by mu
};

std::string builtInRuntimeInstaller() {
  std::string s = "MZ fake Visual C++ 2013 redistributable (x64) for the simulated world\n";
  for (int i = 0; i < 4096; ++i) s.push_back(static_cast<char>(i * 31 % 251));
  return s;
}

std::string archiveUrl(const State& s, const std::string& file) { return s.base + "/catalogue/archives/" + file; }

// The generated catalogue: every fake miner for this system and, as the
// published one has them, for Windows; plus testnet twins.
std::string generatedDocument(State& s) {
  json doc = json::array();
  for (const auto& k : kinds()) {
    std::string file = std::string(k.exe) + (k.zip ? "-linux.zip" : "-linux.tar.gz");
    if (!s.archives.count(file)) continue;
    for (const char* platform : {"linux", "windows"}) {
      std::string exe = k.exe;
      auto it = s.archives.find(file);
      if (std::string(platform) == "windows") {
        if (auto own = s.archives.find(exe + "-windows.zip"); own != s.archives.end()) {
          it = own;
          exe += ".exe";
        }
      }
      for (bool testnet : {false, true}) {
        for (const char* vendor : k.vendors) {
          json prerequisites = json::array();
          if (std::string(platform) == "windows") prerequisites.push_back("msvcrt2013");
          else prerequisites.push_back(std::string(vendor) == "AMD" ? "amddriverlinux" : "nvidiadriverlinux");
          doc.push_back({{"platform", platform},
                         {"gpuplatform", vendor},
                         {"url", archiveUrl(s, it->first)},
                         {"minerPreRequisites", prerequisites},
                         {"sha256", it->second.sha256},
                         {"mainExecutableName", exe},
                         {"closedSource", k.closedSource},
                         {"testnet", testnet},
                         {"multiGPUMiner", k.vendors.size() > 1},
                         {"enableIntegrated", std::string(vendor) == "INTEL"}});
        }
      }
    }
  }
  return doc.dump(2);
}

// A folder or file the seed names, or empty.
fs::path seeded(world::World& w, const char* key) {
  const auto& seed = w.Seed("catalogue");
  if (seed.is_object() && seed.contains(key)) return seed[key].get<std::string>();
  return {};
}

fs::path minersDir(world::World& w) {
  if (fs::path dir = seeded(w, "minersDir"); !dir.empty()) return dir;
  if (const char* env = std::getenv("HRM_FAKE_MINERS_DIR"); env && *env) return env;
  return HRM_FAKE_MINERS_DEFAULT_DIR;
}

void buildArchives(world::World& w, State& s) {
  fs::path dir = minersDir(w);
  for (const auto& k : kinds()) {
    fs::path exe = dir / k.exe;
    if (!fs::exists(exe)) {
      std::fprintf(stderr, "world catalogue: no fake miner at %s\n", exe.string().c_str());
      continue;
    }
    std::string folder = std::string(k.exe) + "-1.0";
    std::vector<Member> members = {
        {folder + "/", "", 0755, Member::kDir, ""},
        {folder + "/README.txt", std::string(k.exe) + " for the simulated world\n", 0644, Member::kFile, ""},
        {folder + "/" + k.exe, readFile(exe), 0755, Member::kFile, ""},
    };
    for (bool zip : {true, false}) {
      std::string data = pack(members, zip);
      std::string file = std::string(k.exe) + (zip ? "-linux.zip" : "-linux.tar.gz");
      s.archives[file] = Archive{data, sha256Hex(data)};
    }
  }
  if (fs::path windows = seeded(w, "windowsMinersDir"); !windows.empty()) {
    for (const auto& k : kinds()) {
      const std::string exe = std::string(k.exe) + ".exe";
      if (!fs::exists(windows / exe)) {
        std::fprintf(stderr, "world catalogue: no Windows fake miner at %s\n", (windows / exe).string().c_str());
        continue;
      }
      const std::string folder = std::string(k.exe) + "-1.0";
      std::string data = pack({{folder + "/", "", 0755, Member::kDir, ""},
                               {folder + "/" + exe, readFile(windows / exe), 0755, Member::kFile, ""}},
                              true);
      s.archives[std::string(k.exe) + "-windows.zip"] = Archive{data, sha256Hex(data)};
    }
  }
  // Archives that must be refused or handled with care.
  std::vector<Member> escaping = {
      {"miner/", "", 0755, Member::kDir, ""},
      {"miner/ccminer", "#!/bin/sh\nexit 0\n", 0755, Member::kFile, ""},
      {"../escaped.txt", "outside\n", 0644, Member::kFile, ""},
  };
  std::vector<Member> links = {
      {"miner/ccminer", "#!/bin/sh\nexit 0\n", 0755, Member::kFile, ""},
      {"miner/passwd", "", 0777, Member::kSymlink, "/etc/passwd"},
  };
  for (bool zip : {true, false}) {
    const char* ending = zip ? ".zip" : ".tar.gz";
    for (auto [name, members] : {std::pair{"escaping", &escaping}, std::pair{"links", &links}}) {
      std::string data = pack(*members, zip);
      s.archives[std::string(name) + ending] = Archive{data, sha256Hex(data)};
    }
  }
  // A bomb: a few kilobytes that unpack to megabytes of zeros beside a
  // miner (tests lower the program's limit below its size).
  {
    std::vector<Member> bomb = {
        {"miner/ccminer", "#!/bin/sh\nexit 0\n", 0755, Member::kFile, ""},
        {"miner/filler", std::string(kBombBytes, '\0'), 0644, Member::kFile, ""},
    };
    for (bool zip : {true, false}) {
      std::string data = pack(bomb, zip);
      s.archives[std::string("bomb") + (zip ? ".zip" : ".tar.gz")] = Archive{data, sha256Hex(data)};
    }
  }
  // A gzip stream cut off in the middle of the first file.
  {
    std::string whole = s.archives.count("ccminer-linux.tar.gz") ? s.archives["ccminer-linux.tar.gz"].data
                                                                 : pack(links, false);
    std::string cut = whole.substr(0, whole.size() / 2);
    s.archives["damaged.tar.gz"] = Archive{cut, sha256Hex(cut)};
  }
}

void reset(State& s) {
  s.downloads.clear();
  s.serveWrong.clear();
  s.stallSeconds.clear();
  s.statusOf.clear();
  s.held.clear();
  s.released.notify_all();
  s.runtimeErrorPage = false;
  s.documentStatus = 200;
  s.documentLocation.clear();
  s.document = generatedDocument(s);
}

json bodyJson(const httplib::Request& req) {
  auto body = json::parse(req.body, nullptr, false);
  return body.is_discarded() ? json::object() : body;
}

void install(world::World& w) {
  auto& s = w.State<State>("catalogue");
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.base = w.BaseUrl();
    fs::path installer = seeded(w, "runtimeInstaller");
    s.runtimeInstaller = installer.empty() ? builtInRuntimeInstaller() : readFile(installer);
    if (s.runtimeInstaller.empty()) std::fprintf(stderr, "world catalogue: no runtime installer at %s\n", installer.string().c_str());
    buildArchives(w, s);
    reset(s);
  }
  w.Endpoints()["catalogue"] = w.BaseUrl() + "/catalogue/miners.json";
  w.Endpoints()["runtime_installer"] = w.BaseUrl() + "/runtime/vcredist_x64.exe";
  w.Endpoints()["runtime_installer_sha256"] = sha256Hex(s.runtimeInstaller);

  auto& server = w.Server();
  server.Get("/catalogue/miners.json", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    res.status = s.documentStatus;
    if (!s.documentLocation.empty()) res.set_header("Location", s.documentLocation);
    res.set_content(s.document, "text/plain; charset=utf-8");
  });
  server.Get(R"(/catalogue/archives/([^/]+))", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string file = req.matches[1];
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.archives.find(file);
    if (it == s.archives.end()) {
      res.status = 404;
      res.set_content("404: Not Found", "text/plain");
      return;
    }
    ++s.downloads[file];
    if (auto status = s.statusOf.find(file); status != s.statusOf.end()) {
      res.status = status->second;
      res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
      return;
    }
    std::string data = it->second.data;
    if (auto wrong = s.serveWrong.find(file); wrong != s.serveWrong.end() && wrong->second != 0) {
      if (wrong->second > 0) --wrong->second;
      data = "not the archive you are looking for\n";
    }
    if (s.held.count(file)) {
      res.set_content_provider(
          data.size(), "application/octet-stream",
          [&s, data, file](size_t offset, size_t, httplib::DataSink& sink) {
            const size_t half = data.size() / 2;
            if (offset < half) return sink.write(data.data() + offset, half - offset);
            bool released;
            {
              std::unique_lock<std::mutex> lock(s.mu);
              released = s.released.wait_for(lock, std::chrono::seconds(1), [&] { return !s.held.count(file); });
            }
            if (released) return sink.write(data.data() + offset, data.size() - offset);
            if (!sink.is_writable()) return false;
            const size_t piece = std::min<size_t>(2048, data.size() - 1 - offset);
            return piece == 0 || sink.write(data.data() + offset, piece);
          });
      return;
    }
    if (auto stall = s.stallSeconds.find(file); stall != s.stallSeconds.end()) {
      int seconds = stall->second;
      res.set_content_provider(
          data.size(), "application/octet-stream",
          [data, seconds](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(data.data(), std::min<size_t>(1, data.size()));
            // Silence; a client that waits it out still gets the whole archive.
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            return sink.write(data.data() + offset, data.size() - offset);
          });
      return;
    }
    res.set_content(data, "application/octet-stream");
  });
  server.Get("/runtime/vcredist_x64.exe", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.runtimeErrorPage) {
      res.status = 500;
      res.set_content("<html><body>Service unavailable</body></html>", "text/html");
      return;
    }
    res.set_content(s.runtimeInstaller, "application/octet-stream");
  });

  server.Get("/control/catalogue/archives", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    json out = json::object();
    for (const auto& [file, archive] : s.archives) out[file] = {{"url", archiveUrl(s, file)}, {"sha256", archive.sha256}};
    res.set_content(out.dump(), "application/json");
  });
  server.Get("/control/catalogue/downloads", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    res.set_content(json(s.downloads).dump(), "application/json");
  });
  server.Post("/control/catalogue/document", [&s](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.document = req.body;
    res.set_content("{}", "application/json");
  });
  server.Post("/control/catalogue/status", [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJson(req);
    std::lock_guard<std::mutex> lock(s.mu);
    const std::string file = body.value("file", "");
    const int status = body.value("status", 200);
    if (status == 200) s.statusOf.erase(file);
    else s.statusOf[file] = status;
    res.set_content("{}", "application/json");
  });
  server.Post("/control/catalogue/answer", [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJson(req);
    std::lock_guard<std::mutex> lock(s.mu);
    s.documentStatus = body.value("status", 200);
    s.documentLocation = body.value("location", "");
    res.set_content("{}", "application/json");
  });
  server.Post("/control/catalogue/wrong_digest", [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJson(req);
    std::string name = body.value("mainExecutableName", "");
    std::lock_guard<std::mutex> lock(s.mu);
    auto doc = json::parse(s.document, nullptr, false);
    int changed = 0;
    if (doc.is_array()) {
      for (auto& entry : doc) {
        if (entry.is_object() && entry.value("mainExecutableName", "") == name) {
          entry["sha256"] = sha256Hex("wrong digest for " + name);
          ++changed;
        }
      }
      s.document = doc.dump(2);
    }
    res.set_content(json{{"changed", changed}}.dump(), "application/json");
  });
  server.Post("/control/catalogue/serve_wrong", [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJson(req);
    std::lock_guard<std::mutex> lock(s.mu);
    s.serveWrong[body.value("file", "")] = body.value("times", -1);
    res.set_content("{}", "application/json");
  });
  server.Post("/control/catalogue/stall", [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJson(req);
    std::lock_guard<std::mutex> lock(s.mu);
    s.stallSeconds[body.value("file", "")] = body.value("seconds", 5);
    res.set_content("{}", "application/json");
  });
  server.Post("/control/catalogue/hold", [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJson(req);
    std::lock_guard<std::mutex> lock(s.mu);
    const std::string file = body.value("file", "");
    if (body.value("on", true)) {
      s.held.insert(file);
    } else {
      s.held.erase(file);
      s.released.notify_all();
    }
    res.set_content("{}", "application/json");
  });
  server.Post("/control/catalogue/runtime", [&s](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyJson(req);
    std::lock_guard<std::mutex> lock(s.mu);
    s.runtimeErrorPage = body.value("mode", "normal") == "error_page";
    res.set_content("{}", "application/json");
  });
  server.Post("/control/catalogue/reset", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(s.mu);
    reset(s);
    res.set_content("{}", "application/json");
  });
}

}  // namespace

WORLD_SERVICE("catalogue", install);
