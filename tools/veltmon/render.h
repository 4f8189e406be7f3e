// How veltmon shows what it read: the list table, the metrics of one connection as text (with
// per-second rates and round-trip charts while watching), and JSON with the wire fields'
// names. Pure functions from decoded responses to text.
//
// Times (round trip, transit, jitter) are taken as milliseconds, the unit haldo-demo uses: the
// protocol passes the tunnel's own unit through without naming it.
#ifndef HALDO_TOOLS_VELTMON_RENDER_H
#define HALDO_TOOLS_VELTMON_RENDER_H

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_protocol.h"

namespace veltmon {

// A peer node id as 16 lower-case hex digits: the form of the table, the JSON and the labels.
std::string peer_hex(uint64_t peer_node_id);

// A connection name for a terminal: valid UTF-8 stays as it is, except control characters;
// those, backslashes and bytes that are not UTF-8 are written as \xNN (a backslash as \\).
std::string display_name(std::string_view bytes);

// The name as valid UTF-8 for JSON and the export: bytes that are not UTF-8 become U+FFFD.
std::string utf8_or_replacement(std::string_view bytes);

// One connection of a pass over the host (scrape.h): its metrics, or none when it was gone
// between the list and its turn.
struct ConnReading {
  ConnEntry conn;
  std::optional<Metrics> metrics;  // nullopt: gone
};

// A link counts as up when its status is not 0 (haldo-demo: 1 up, 0 down).
size_t links_up(const Metrics& metrics);

// ---- JSON -------------------------------------------------------------------------------

// {"count": N, "connections": [{"peer_node_id": "...", "name": "..."}, ...]}
nlohmann::ordered_json list_json(const std::vector<ConnEntry>& connections);

// {"peer_node_id": "...", "name": "...", "rtt_last": ..., ..., "links_count": N,
//  "links": [{"local_link_id": ..., ...}], "tun": {"bytes_read": ..., ...}}
nlohmann::ordered_json metrics_json(const ConnEntry& conn, const Metrics& metrics);

// list -l: {"count": N, "connections": [{"peer_node_id": "...", "name": "...", "gone": false,
// "links_up": U, "links_count": N, "rtt_last": ..., "bytes_sent_total": ..., "retrans_count":
// ...}, ...]}; a connection that is gone has only peer_node_id, name and "gone": true.
nlohmann::ordered_json list_long_json(const std::vector<ConnReading>& readings);

// One line of JSON (no newline), names cleaned to UTF-8.
std::string json_line(const nlohmann::ordered_json& value);

// ---- Text -------------------------------------------------------------------------------

std::string list_text(const std::vector<ConnEntry>& connections);

// list -l: a header, then one line per connection (peer, name, links up/total, last round
// trip in ms, bytes sent, retransmissions), or "gone" after the name.
std::string list_long_text(const std::vector<ConnReading>& readings);

// What a watch knows beyond one response: the previous one and the time between the two
// (for rates), and the recent round-trip times (for the charts).
struct WatchState {
  std::optional<Metrics> previous;
  double seconds_since_previous = 0;
  std::deque<uint32_t> connection_rtt;               // oldest first
  std::map<uint8_t, std::deque<uint32_t>> link_rtt;  // by local_link_id, oldest first
  bool charts = false;                               // a terminal: draw the charts

  static constexpr size_t kHistory = 20;  // samples in a chart
  // Appends the response's round-trip times to the histories, keeping kHistory of each.
  void remember(const Metrics& metrics);
};

// The connection's metrics, the tun counters and a table of its links. With watch: rates
// since the previous response (when there is one) and, with charts, the round-trip charts.
std::string metrics_text(const ConnEntry& conn, const Metrics& metrics,
                         const WatchState* watch = nullptr);

// Samples as block characters U+2581..U+2588, lowest sample lowest block; "" when empty.
std::string sparkline(const std::deque<uint32_t>& samples);

// The counter's rate per second from before to after over seconds; nullopt when the counter
// went down (the tunnel restarted it or it wrapped) or no time passed.
std::optional<double> rate_per_second(uint64_t before, uint64_t after, double seconds);

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_RENDER_H
