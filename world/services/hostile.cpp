// A hostile server on the network path: replies that never end, that come
// one byte at a time, or that are small on the wire and huge once decoded.
// Tests point an endpoint, a catalogue entry or a feed at these routes.
//
// Program route:
//   GET or POST /hostile/body
//                       a body of spaces (whitespace to a JSON reader), shaped
//                       by the query:
//         bytes=N      its decoded size; absent: it never ends
//         gzip=1       sent gzip-compressed (Content-Encoding: gzip)
//         length=1     with a Content-Length of N (plain bodies only)
//         rate=R       at most R bytes a second on the wire
//         lead=TEXT    the decoded body starts with TEXT
// Control routes (under /control/hostile/):
//   GET  served   {"requests", "completed", "abandoned", "wireBytes"}: bodies
//                 begun, sent to their end, and given up by the client
//   POST reset    the counts back to zero

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "world.h"

namespace {

struct State {
  std::atomic<int> requests{0};
  std::atomic<int> completed{0};
  std::atomic<int> abandoned{0};
  std::atomic<std::uint64_t> wireBytes{0};
};

// Deflates spaces piece by piece, so an endless compressed body costs the
// world nothing but the time to make it.
class SpaceCompressor {
 public:
  SpaceCompressor() {
    // 15 + 16: a gzip wrapper around the deflate stream.
    deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  }
  ~SpaceCompressor() { deflateEnd(&z_); }
  SpaceCompressor(const SpaceCompressor&) = delete;
  SpaceCompressor& operator=(const SpaceCompressor&) = delete;

  std::string Compress(const std::string& plain, bool last) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z_.avail_in = static_cast<uInt>(plain.size());
    char buffer[16384];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = sizeof buffer;
      deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
      out.append(buffer, sizeof buffer - z_.avail_out);
    } while (z_.avail_out == 0);
    return out;
  }

 private:
  z_stream z_{};
};

struct Shape {
  std::optional<std::uint64_t> bytes;
  bool gzip = false;
  bool length = false;
  std::uint64_t rate = 0;  // 0: as fast as the socket takes it
  std::string lead;
};

Shape shapeOf(const httplib::Request& req) {
  Shape s;
  if (req.has_param("bytes")) s.bytes = std::stoull(req.get_param_value("bytes"));
  s.gzip = req.get_param_value("gzip") == "1";
  s.length = req.get_param_value("length") == "1" && s.bytes && !s.gzip;
  if (req.has_param("rate")) s.rate = std::stoull(req.get_param_value("rate"));
  s.lead = req.get_param_value("lead");
  return s;
}

// One response's progress through its body.
struct Sender {
  Shape shape;
  State* state;
  std::uint64_t decodedSent = 0;
  bool finished = false;
  std::unique_ptr<SpaceCompressor> compressor;

  // The next piece on the wire, or nullopt after the last one.
  std::optional<std::string> Next() {
    if (finished) return std::nullopt;
    // Pieces of a tenth of the rate keep a slow body steady.
    std::uint64_t piece = shape.rate ? std::max<std::uint64_t>(1, shape.rate / 10) : (shape.gzip ? 1 << 22 : 1 << 16);
    if (shape.gzip && shape.rate) piece = 1 << 20;  // the rate applies to the compressed bytes
    if (shape.bytes) piece = std::min(piece, *shape.bytes - decodedSent);
    std::string plain;
    if (decodedSent == 0 && !shape.lead.empty()) plain = shape.lead.substr(0, piece);
    plain.resize(piece, ' ');
    decodedSent += plain.size();
    const bool last = shape.bytes && decodedSent >= *shape.bytes;
    if (last) finished = true;
    if (!shape.gzip) return plain;
    if (!compressor) compressor = std::make_unique<SpaceCompressor>();
    return compressor->Compress(plain, last);
  }
};

bool writeSlowly(const std::string& data, std::uint64_t rate, httplib::DataSink& sink, State& state) {
  std::size_t step = rate ? std::max<std::size_t>(1, rate / 10) : data.size();
  for (std::size_t at = 0; at < data.size(); at += step) {
    std::size_t n = std::min(step, data.size() - at);
    if (!sink.write(data.data() + at, n)) return false;
    state.wireBytes += n;
    if (rate) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void install(world::World& w) {
  auto& state = w.State<State>("hostile");
  auto body = [&state](const httplib::Request& req, httplib::Response& res) {
    Shape shape;
    try {
      shape = shapeOf(req);
    } catch (const std::exception&) {
      res.status = 400;
      return;
    }
    ++state.requests;
    auto sender = std::make_shared<Sender>();
    sender->shape = shape;
    sender->state = &state;
    if (shape.gzip) res.set_header("Content-Encoding", "gzip");
    // Not a type the server would compress once more.
    const char* type = "application/octet-stream";
    auto provide = [sender, &state](std::size_t, httplib::DataSink& sink) {
      auto piece = sender->Next();
      if (!piece) {
        sink.done();
        return true;
      }
      if (!writeSlowly(*piece, sender->shape.rate, sink, state)) return false;
      if (sender->finished) sink.done();
      return true;
    };
    auto release = [sender, &state](bool success) {
      if (success && sender->finished) {
        ++state.completed;
      } else {
        ++state.abandoned;
      }
    };
    if (shape.length) {
      res.set_content_provider(
          *shape.bytes, type,
          [sender, &state](std::size_t, std::size_t, httplib::DataSink& sink) {
            auto piece = sender->Next();
            if (!piece) return true;
            return writeSlowly(*piece, sender->shape.rate, sink, state);
          },
          release);
    } else {
      res.set_chunked_content_provider(type, provide, release);
    }
  };
  w.Server().Get("/hostile/body", body);
  w.Server().Post("/hostile/body", body);
  w.Server().Get("/control/hostile/served", [&state](const httplib::Request&, httplib::Response& res) {
    nlohmann::json out = {{"requests", state.requests.load()},
                          {"completed", state.completed.load()},
                          {"abandoned", state.abandoned.load()},
                          {"wireBytes", state.wireBytes.load()}};
    res.set_content(out.dump(), "application/json");
  });
  w.Server().Post("/control/hostile/reset", [&state](const httplib::Request&, httplib::Response& res) {
    state.requests = 0;
    state.completed = 0;
    state.abandoned = 0;
    state.wireBytes = 0;
    res.set_content("{}", "application/json");
  });
}

}  // namespace

WORLD_SERVICE("hostile", install);
