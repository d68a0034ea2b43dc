// The metrics endpoint: its settings and its listener, which renders the
// rig's latest snapshot.

#include "metrics/server.h"

#include "backend/backend.h"
#include "backend/rig_state.h"
#include "logging/log.h"
#include "metrics/figures.h"
#include "miners/miners.h"
#include "platform/platform.h"
#include "shell/os.h"
#include "telemetry/snapshot.h"
#include "util/util.h"

namespace backend {

// The configured address, which can differ from the one in use: a stored port 0 stays 0 here,
// while metricsBound_ holds the port the listener got.
std::string Backend::metricsAddress() const { return settings_.Get(setting::kMetricsAddress); }

// Made on first request and stored, so later calls return the same token. The lock spans the read
// and the write, or two first callers could each make one. It is separate from metricsMu_, which
// serveMetrics already holds when it calls this.
util::Result<std::string> Backend::metricsToken() {
  std::lock_guard<std::mutex> lock(metricsTokenMu_);
  if (std::string stored = settings_.Get(setting::kMetricsToken); !stored.empty()) return stored;
  auto made = shell::SecureRandomHex(setting::kMetricsTokenBytes);
  if (!made) return made;
  // A token that cannot be kept still serves this run (the log says why).
  (void)settings_.Set(setting::kMetricsToken, *made);
  return made;
}

// Replaces the running listener. The old one goes first so its port can be bound again, which
// means that after a failure nothing is listening and metricsError_ keeps the reason for
// GetMetrics.
util::Status Backend::serveMetrics(const std::string& addressText) {
  std::lock_guard<std::mutex> lock(metricsMu_);
  metricsServer_.reset();
  metricsError_.clear();
  auto fail = [this](const std::string& text) {
    metricsError_ = text;
    logging::Errorf("Metrics: %s", text);
    return util::Fail(text);
  };
  auto address = metrics::ParseListenAddress(addressText);
  if (!address) return fail(address.error().text);
  metrics::Server::Options options;
  options.address = *address;
  if (!metrics::IsLoopback(address->host)) {
    auto token = metricsToken();
    if (!token) return fail("no token for the metrics listener: " + token.error().text);
    options.token = *token;
  }
  // Runs for each scrape, so a new rig name shows in the next one without a restart of the
  // listener.
  auto server = metrics::Server::Start(options, [this, board = rigState_->Board()] {
    return metrics::Render(*board->Latest(), metrics::BuildInfo{util::kVersion, platform::SystemName(), GetRigName()});
  });
  if (!server) return fail(server.error().text);
  metrics::ListenAddress bound = *address;
  // Port 0 lets the system choose, so the bound port is read back from the server.
  bound.port = (*server)->Port();
  logging::Infof("Metrics: serving http://%s/metrics", bound.Text());
  if ((*server)->TokenRequired()) {
    logging::Warnf("Metrics: %s can be reached from other machines; every scrape must send the bearer token shown "
                   "in Settings",
                   bound.Text());
  }
  metricsServer_ = std::move(*server);
  metricsBound_ = bound.Text();
  return util::Ok();
}

void Backend::stopMetrics() {
  std::lock_guard<std::mutex> lock(metricsMu_);
  if (metricsServer_) logging::Infof("Metrics: stopped serving %s", metricsBound_);
  metricsServer_.reset();
  metricsError_.clear();
}

// No address follows the stored setting. An empty one serves at the stored address even if the
// setting is off, and any other is used for this run without being stored.
base::Status Backend::StartMetrics(const std::optional<std::string>& address) {
  if (alreadyRunning_) return base::Ok();
  if (address) return serveMetrics(address->empty() ? metricsAddress() : *address);
  if (settings_.Get(setting::kMetrics)) return serveMetrics(metricsAddress());
  return base::Ok();
}

MetricsState Backend::GetMetrics() {
  MetricsState state;
  state.Enabled = settings_.Get(setting::kMetrics);
  state.Address = metricsAddress();
  if (auto token = metricsToken()) state.Token = *token;
  std::lock_guard<std::mutex> lock(metricsMu_);
  state.Listening = metricsServer_ != nullptr;
  if (metricsServer_) {
    state.Enabled = true;  // also when the command line asked for it
    state.Address = metricsBound_;
    state.TokenRequired = metricsServer_->TokenRequired();
  } else {
    state.TokenRequired = !metrics::IsLoopback(metrics::ParseListenAddress(state.Address)
                                                   .value_or(metrics::ListenAddress{"0.0.0.0", 0})
                                                   .host);
  }
  state.Error = metricsError_;
  return state;
}

std::string Backend::SetMetrics(bool enabled, const std::string& address) {
  if (alreadyRunning_) return "";
  if (enabled) {
    // Checked before the write, so a bad address leaves both the settings and the running listener
    // as they were.
    if (auto parsed = metrics::ParseListenAddress(address); !parsed) return parsed.error().text;
  }
  logging::Infof("Setting metrics to [%b] at %s\n", enabled, address);
  SettingsChange change;
  change.Set(setting::kMetrics, enabled);
  if (!address.empty()) change.Set(setting::kMetricsAddress, address);
  if (auto written = settings_.Write(change); !written) return written.error().text;
  if (!enabled) {
    stopMetrics();
    return "";
  }
  // The settings are already written, so if this fails the endpoint stays enabled and the next
  // StartMetrics tries again.
  auto served = serveMetrics(address);
  return served ? "" : served.error().text;
}

}  // namespace backend
