/*
 * Reads the listed connections through one Session and builds the exporter's page from the
 * readings. Exporter::scrape fetches the list, read_connections and export_text turn it into
 * series, and exporter_series is added whether or not that worked, so a failed scrape still
 * returns haldo_up 0. The session is kept between scrapes and dropped on failure; mutex_ guards it
 * together with the error text and the log callback.
 */
#include "scrape.h"

#include <cstdio>

namespace veltmon {

std::vector<ConnReading> read_connections(Session& session, const std::vector<ConnEntry>& listed) {
  std::vector<ConnReading> readings;
  readings.reserve(listed.size());
  for (const ConnEntry& conn : listed) {
    try {
      readings.push_back({conn, session.metrics_of(conn.peer_node_id)});
    } catch (const ServerError& e) {
      // A connection may close between the list and its turn. Only that error becomes an empty
      // reading; any other ServerError ends the pass.
      if (e.error_code() != ERR_CONN_NOT_FOUND) throw;
      readings.push_back({conn, std::nullopt});
    }
  }
  return readings;
}

std::string export_text(const std::vector<ConnReading>& readings) {
  std::vector<ExportedConnection> exported;
  std::optional<TunMetrics> tun;
  for (const ConnReading& r : readings) {
    // Gone connections get no series but still count in readings.size(), so the two figures can
    // differ.
    if (!r.metrics) continue;
    exported.push_back({r.conn, *r.metrics});
    tun = r.metrics->tun;
  }
  return prometheus_text(exported, readings.size(), tun);
}

std::string exporter_series(bool up, double scrape_seconds, const std::string& version) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f", scrape_seconds);
  return std::string(
             "# HELP haldo_up 1 when the tunnel's control server answered this scrape, else 0.\n"
             "# TYPE haldo_up gauge\n"
             "haldo_up ") +
         (up ? "1" : "0") +
         "\n# HELP haldo_scrape_duration_seconds Time this scrape took.\n"
         "# TYPE haldo_scrape_duration_seconds gauge\n"
         "haldo_scrape_duration_seconds " +
         seconds +
         "\n# HELP haldo_exporter_build_info The exporter's version, as a label.\n"
         "# TYPE haldo_exporter_build_info gauge\n"
         "haldo_exporter_build_info{version=\"" +
         label_value(version) + "\"} 1\n";
}

Exporter::Exporter(const Address& control, std::string control_text,
                   std::chrono::milliseconds timeout, std::string version)
    : control_(control),
      control_text_(std::move(control_text)),
      timeout_(timeout),
      version_(std::move(version)) {}

Exporter::~Exporter() {
  if (session_) session_->disconnect();
}

std::string Exporter::scrape() {
  using Clock = std::chrono::steady_clock;
  std::lock_guard<std::mutex> hold(mutex_);
  // A scrape that waited for the one before it still gets its whole time.
  const auto start = Clock::now();
  const auto deadline = start + timeout_;
  std::string body;
  bool up = false;
  try {
    if (!session_) session_ = std::make_unique<Session>(control_, control_text_, timeout_);
    // Needed on each scrape, since a kept session was last given the deadline of an earlier one.
    session_->limit_to(deadline);
    const std::vector<ConnEntry> listed = session_->list();
    body = export_text(read_connections(*session_, listed));
    up = true;
    last_error_.clear();
  } catch (const std::exception& e) {
    // Whatever went wrong, the stream may hold half an answer: start afresh next time.
    session_.reset();
    body.clear();
    last_error_ = e.what();
  }
  // True just when the state flips: up after a logged failure, or down when none is logged. The
  // callback runs with mutex_ held, so it must not call scrape, on_change or last_error, which
  // lock it again.
  if (up == logged_down_) {
    logged_down_ = !up;
    if (log_)
      log_(up ? "the control server answers again"
              : "scrape without the control server (haldo_up 0): " + last_error_);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return body + exporter_series(up, seconds, version_);
}

void Exporter::on_change(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> hold(mutex_);
  log_ = std::move(log);
}

std::string Exporter::last_error() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_error_;
}

}  // namespace veltmon
