// Reading every connection of a host in one pass, and the exporter that `veltmon serve`
// answers each scrape with.
//
// A pass asks for the list, then for each listed connection its metrics (select and get in
// one write). A connection that is gone by its turn ("Connection not found") is kept in the
// result without metrics: export leaves it out, list -l shows it as gone.
#ifndef HALDO_TOOLS_VELTMON_SCRAPE_H
#define HALDO_TOOLS_VELTMON_SCRAPE_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "client_protocol.h"
#include "prometheus_export.h"
#include "render.h"
#include "session.h"

namespace veltmon {

// The metrics of each of listed, in order. Throws what the session throws, except the
// server's "Connection not found", which marks that connection gone.
std::vector<ConnReading> read_connections(Session& session, const std::vector<ConnEntry>& listed);

// The exposition text of a pass, exactly as `veltmon export` writes it.
std::string export_text(const std::vector<ConnReading>& readings);

// The three series of the exporter itself, with their HELP and TYPE lines.
std::string exporter_series(bool up, double scrape_seconds, const std::string& version);

// The state of `veltmon serve` between scrapes: one control connection, opened at the first
// scrape that needs it and dropped when anything goes wrong with it, so that the next scrape
// opens a fresh one. scrape() may be called from any thread; calls run one after the other,
// each whole.
class Exporter {
 public:
  // timeout bounds each scrape as a whole, connecting included.
  Exporter(const Address& control, std::string control_text, std::chrono::milliseconds timeout,
           std::string version);
  ~Exporter();  // says goodbye on the control connection, if one is open
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The body of GET /metrics: with haldo_up 1, every series of export and the exporter's
  // three; when the control server did not answer in time, only the exporter's three.
  std::string scrape();

  // Why the last scrape had haldo_up 0 ("" after a good one), for the log.
  std::string last_error() const;

  // log gets one line (no program name, no newline) each time haldo_up changes: when a
  // scrape first finds the control server not answering, with the reason, however many
  // scrapes fail after it and whatever their reasons; and when one finds it answering again.
  // A first scrape that answers logs nothing. Called inside scrape(), under the lock that
  // orders the scrapes, so concurrent scrapes log each change once and in order.
  void on_change(std::function<void(const std::string&)> log);

 private:
  const Address control_;
  const std::string control_text_;
  const std::chrono::milliseconds timeout_;
  const std::string version_;
  mutable std::mutex mutex_;
  std::unique_ptr<Session> session_;  // guarded by mutex_; null: open at the next scrape
  std::string last_error_;            // guarded by mutex_
  bool logged_down_ = false;          // guarded by mutex_: the last line logged was "down"
  std::function<void(const std::string&)> log_;
};

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_SCRAPE_H
