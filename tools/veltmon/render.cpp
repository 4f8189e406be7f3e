/*
 * Turns decoded lists and metrics into terminal tables and ordered JSON. Names reach the text
 * through display_name and the JSON through utf8_or_replacement, both driven by utf8_sequence. For
 * a watch, remember adds the round-trip samples to the WatchState, while previous and
 * seconds_since_previous are read here but not set here, so the caller must fill them.
 * metrics_text then takes rates from previous and charts from the histories; without a WatchState
 * it prints plain totals.
 */
#include "render.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace veltmon {

namespace {

// Length of the valid UTF-8 sequence that starts at s[i] (its code point in *cp), or 0 when
// the bytes there are not one: overlong forms, surrogates and values past U+10FFFF included.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t* cp) {
  // i must lie inside s, since the first byte is read without a bounds check.
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They fall
  // through to the return of 0, as do stray continuation bytes 0x80 to 0xBF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // These narrower ranges carry the exclusions: after E0 a second byte below A0 is overlong,
    // after ED one above 9F is a surrogate, after F0 one below 90 is overlong, and after F4 one
    // above 8F passes U+10FFFF.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the string counts as
  // invalid instead of being read past the end.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For C3 A9 that is 3, and the loop makes it 3 << 6 | 0x29 = 0xE9.
  uint32_t value = b0 & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(i + k) & 0x3F);
  }
  *cp = value;
  return length;
}

std::string hex_escape(uint8_t b) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02X", b);
  return text;
}

std::string number(uint64_t value) { return std::to_string(value); }

std::string pad_right(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string pad_left(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// A right-aligned table column of width characters whose first is the blank that parts it
// from the column before: the same as pad_left for a value narrower than the column, and a
// value as wide or wider still stands apart ("- 10231", not "-10231").
std::string column(const std::string& text, size_t width) {
  std::string out(text.size() < width ? width - text.size() : 1, ' ');
  return out += text;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "512 B/s", "12.3 kB/s", "1.20 MB/s": decimal prefixes, three significant digits.
std::string byte_rate_text(std::optional<double> rate) {
  if (!rate) return "-";
  static const char* const kUnits[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s"};
  double value = *rate;
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  // Decimals shrink as the number grows, which keeps three digits: 1234567 prints as 1.23 MB/s,
  // 12345 as 12.3 kB/s and 123456 as 123 kB/s. Plain bytes get no decimals.
  const int decimals = unit == 0 ? 0 : value < 10 ? 2 : value < 100 ? 1 : 0;
  return fixed(value, decimals) + " " + kUnits[unit];
}

// "0.5/s", "45/s".
std::string count_rate_text(std::optional<double> rate) {
  // An unknown rate is a dash, so that it can't be mistaken for a counter that stood still, which
  // prints 0.0/s.
  if (!rate) return "-";
  return fixed(*rate, *rate < 10 ? 1 : 0) + "/s";
}

// Lowest and highest sample, not first and last: 30, 12, 48 gives 12-48. The iterators are
// dereferenced, hence the early return for an empty deque.
std::string range_text(const std::deque<uint32_t>& samples) {
  if (samples.empty()) return "";
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  return number(*low) + "-" + number(*high);
}

// The pointer refers into metrics.links, so it is valid only while that vector lives unchanged.
// Null means there is no such link.
const LinkMetrics* find_link(const Metrics& metrics, uint8_t id) {
  for (const LinkMetrics& link : metrics.links)
    if (link.local_link_id == id) return &link;
  return nullptr;
}

}  // namespace

// Leading zeros are kept, so 42 gives 000000000000002a and the ids line up in the tables.
std::string peer_hex(uint64_t peer_node_id) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, peer_node_id);
  return text;
}

std::string display_name(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t length = utf8_sequence(bytes, i, &cp);
    // Covers the C0 controls, DEL and the C1 range. An invalid byte is escaped alone and decoding
    // resumes at the next one; a valid C1 character is escaped byte by byte, so U+0085 becomes
    // \xC2\x85.
    if (length == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      const size_t bad = length == 0 ? 1 : length;
      for (size_t k = 0; k < bad; ++k) out += hex_escape(static_cast<uint8_t>(bytes[i + k]));
      i += bad;
    } else if (cp == '\\') {
      out += "\\\\";
      i += 1;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string utf8_or_replacement(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t length = utf8_sequence(bytes, i, &cp);
    // Moving on by a single byte gives one replacement per bad byte: a cut-off E2 82 at the end of
    // a name becomes two U+FFFD. Valid text after a bad byte is kept.
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += 1;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

nlohmann::ordered_json list_json(const std::vector<ConnEntry>& connections) {
  // Made an array explicitly: a default-constructed value is null, and an empty list must still
  // give [].
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ConnEntry& c : connections)
    entries.push_back(
        {{"peer_node_id", peer_hex(c.peer_node_id)}, {"name", utf8_or_replacement(c.name)}});
  return {{"count", connections.size()}, {"connections", std::move(entries)}};
}

// Counters and times go out as the plain numbers received, without rates. The id is a hex string,
// so it survives readers that hold numbers as doubles, which are exact only up to 2^53.
nlohmann::ordered_json metrics_json(const ConnEntry& conn, const Metrics& m) {
  nlohmann::ordered_json links = nlohmann::ordered_json::array();
  for (const LinkMetrics& l : m.links)
    links.push_back({{"local_link_id", l.local_link_id},
                     {"status", l.status},
                     {"encrypt_errors", l.encrypt_errors},
                     {"decrypt_errors", l.decrypt_errors},
                     {"send_errors", l.send_errors},
                     {"recv_errors", l.recv_errors},
                     {"total_encrypted", l.total_encrypted},
                     {"total_decrypted", l.total_decrypted},
                     {"bandwidth", l.bandwidth},
                     {"nat_changes_count", l.nat_changes_count},
                     {"rtt_last", l.rtt_last},
                     {"tt_last", l.tt_last}});
  return {{"peer_node_id", peer_hex(conn.peer_node_id)},
          {"name", utf8_or_replacement(conn.name)},
          {"rtt_last", m.velt.rtt_last},
          {"rtt_avg_10", m.velt.rtt_avg_10},
          {"rtt_avg_100", m.velt.rtt_avg_100},
          {"jitter", m.velt.jitter},
          {"bytes_sent_total", m.velt.bytes_sent_total},
          {"retrans_count", m.velt.retrans_count},
          {"ack_count", m.velt.ack_count},
          {"unacked_bytes", m.velt.unacked_bytes},
          {"optimal_inflight", m.velt.optimal_inflight},
          {"links_count", m.velt.links_count},
          {"links", std::move(links)},
          {"tun",
           {{"bytes_read", m.tun.bytes_read},
            {"bytes_written", m.tun.bytes_written},
            {"packets_read", m.tun.packets_read},
            {"packets_written", m.tun.packets_written},
            {"read_errors", m.tun.read_errors},
            {"write_errors", m.tun.write_errors}}}};
}

std::string json_line(const nlohmann::ordered_json& value) {
  // The names were cleaned already; replace is the second guard, never an exception.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string list_text(const std::vector<ConnEntry>& connections) {
  std::string out = pad_right("PEER", 18) + "NAME\n";
  for (const ConnEntry& c : connections)
    out += pad_right(peer_hex(c.peer_node_id), 18) + display_name(c.name) + "\n";
  return out;
}

// Call this before metrics_text if the newest sample is to show in the chart. It leaves previous
// alone, so rates can still compare with the earlier response.
void WatchState::remember(const Metrics& metrics) {
  const auto push = [](std::deque<uint32_t>& samples, uint32_t value) {
    samples.push_back(value);
    while (samples.size() > kHistory) samples.pop_front();
  };
  push(connection_rtt, metrics.velt.rtt_last);
  for (const LinkMetrics& link : metrics.links) push(link_rtt[link.local_link_id], link.rtt_last);
  // A link that is gone from the response takes its chart with it.
  std::erase_if(link_rtt, [&](const auto& entry) { return !find_link(metrics, entry.first); });
}

std::optional<double> rate_per_second(uint64_t before, uint64_t after, double seconds) {
  // Tested before the subtraction, which is unsigned: 5 - 10 would wrap to a huge number. From
  // 1000 to 4000 over 2 seconds gives 1500.
  if (after < before || seconds <= 0) return std::nullopt;
  return static_cast<double>(after - before) / seconds;
}

std::string sparkline(const std::deque<uint32_t>& samples) {
  static const char* const kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
  if (samples.empty()) return "";
  const auto [low_it, high_it] = std::minmax_element(samples.begin(), samples.end());
  const uint32_t low = *low_it, high = *high_it;
  std::string out;
  // Scaled to the samples' own range, not to a fixed time: 10, 20, 45 span 35 and get levels 0, 2
  // and 7. The product is taken in 64 bits because (s - low) * 7 can exceed 32. Equal samples must
  // bypass the division by zero.
  for (uint32_t s : samples) {
    // A flat history sits in the middle: neither "all at the floor" nor "all at the peak".
    const size_t level =
        high == low ? 3 : static_cast<size_t>(uint64_t{s - low} * 7 / (high - low));
    out += kBlocks[level];
  }
  return out;
}

std::string metrics_text(const ConnEntry& conn, const Metrics& m, const WatchState* watch) {
  const Metrics* before = watch && watch->previous ? &*watch->previous : nullptr;
  const double dt = watch ? watch->seconds_since_previous : 0;
  const auto rate = [&](uint64_t then, uint64_t now) -> std::optional<double> {
    if (before == nullptr) return std::nullopt;
    return rate_per_second(then, now, dt);
  };
  // Depends on watch, not on previous: the first response of a watch already has the watch layout,
  // with dashes for the rates.
  const bool rates = watch != nullptr;
  const bool charts = watch != nullptr && watch->charts;
  const auto row = [](const char* label, const std::string& value, const std::string& extra) {
    std::string line = "  " + pad_right(label, 13) + value;
    // The extra text starts at column 58, or two blanks after the value when that is longer.
    if (!extra.empty()) line = pad_right(line + "  ", 58) + extra;
    return line + "\n";
  };

  std::string out = "connection " + peer_hex(conn.peer_node_id) + "  " + display_name(conn.name) +
                    "  (" + number(m.velt.links_count) +
                    (m.velt.links_count == 1 ? " link)\n" : " links)\n");
  out += row("round trip",
             "last " + number(m.velt.rtt_last) + " ms  avg10 " + number(m.velt.rtt_avg_10) +
                 " ms  avg100 " + number(m.velt.rtt_avg_100) + " ms  jitter " +
                 number(m.velt.jitter) + " ms",
             "");
  if (charts)
    out +=
        row("", sparkline(watch->connection_rtt) + "  " + range_text(watch->connection_rtt) + " ms",
            "");
  // Without an earlier response these default values only keep the expressions below valid: rate
  // returns nullopt before using them, so the row shows a dash and not the whole total as a rate.
  const auto before_velt = before ? before->velt : ConnMetrics{};
  out +=
      row("sent", number(m.velt.bytes_sent_total) + " bytes",
          rates ? byte_rate_text(rate(before_velt.bytes_sent_total, m.velt.bytes_sent_total)) : "");
  out += row("acks", number(m.velt.ack_count),
             rates ? count_rate_text(rate(before_velt.ack_count, m.velt.ack_count)) : "");
  out += row("retransmits", number(m.velt.retrans_count),
             rates ? count_rate_text(rate(before_velt.retrans_count, m.velt.retrans_count)) : "");
  out += row("in flight",
             number(m.velt.unacked_bytes) + " bytes unacked, optimal " +
                 number(m.velt.optimal_inflight) + " bytes",
             "");

  const auto before_tun = before ? before->tun : TunMetrics{};
  out += "tun\n";
  out += row("read",
             number(m.tun.bytes_read) + " bytes  " + number(m.tun.packets_read) + " packets  " +
                 number(m.tun.read_errors) + " errors",
             rates ? byte_rate_text(rate(before_tun.bytes_read, m.tun.bytes_read)) + "  " +
                         count_rate_text(rate(before_tun.packets_read, m.tun.packets_read))
                   : "");
  out += row("written",
             number(m.tun.bytes_written) + " bytes  " + number(m.tun.packets_written) +
                 " packets  " + number(m.tun.write_errors) + " errors",
             rates ? byte_rate_text(rate(before_tun.bytes_written, m.tun.bytes_written)) + "  " +
                         count_rate_text(rate(before_tun.packets_written, m.tun.packets_written))
                   : "");

  if (!rates) {
    // show: every counter of every link.
    out +=
        "links (times in ms)\n  LINK  STATUS  RTT   TT  BANDWIDTH   ENCRYPTED   DECRYPTED"
        "  ERRORS E/D/S/R   NAT\n";
    for (const LinkMetrics& l : m.links) {
      const std::string errors = number(l.encrypt_errors) + "/" + number(l.decrypt_errors) + "/" +
                                 number(l.send_errors) + "/" + number(l.recv_errors);
      out += "  " + pad_left(number(l.local_link_id), 4) + column(number(l.status), 8) +
             column(number(l.rtt_last), 5) + column(number(l.tt_last), 5) +
             column(number(l.bandwidth), 11) + column(number(l.total_encrypted), 12) +
             column(number(l.total_decrypted), 12) + "  " + pad_right(errors, 15) +
             column(number(l.nat_changes_count), 5) + "\n";
    }
    return out;
  }

  // watch: rates of the crypto totals, the errors summed, and the round-trip chart.
  out += "links (times in ms)\n  LINK  ST  RTT   TT    ENC/s    DEC/s  ERR  NAT";
  out += charts ? "  RTT, LAST " + number(WatchState::kHistory) + "\n" : "\n";
  for (const LinkMetrics& l : m.links) {
    // Matched by id rather than by position, since links can come and go between responses. A new
    // link has no earlier value and shows dashes.
    const LinkMetrics* was = before ? find_link(*before, l.local_link_id) : nullptr;
    const auto link_rate = [&](uint64_t LinkMetrics::*field) -> std::optional<double> {
      if (was == nullptr) return std::nullopt;
      return rate_per_second(was->*field, l.*field, dt);
    };
    // Widening the first operand makes the whole sum 64-bit, so large counters don't wrap when
    // added.
    const uint64_t errors =
        uint64_t{l.encrypt_errors} + l.decrypt_errors + l.send_errors + l.recv_errors;
    std::string line = "  " + pad_left(number(l.local_link_id), 4) + column(number(l.status), 4) +
                       column(number(l.rtt_last), 5) + column(number(l.tt_last), 5) +
                       column(count_rate_text(link_rate(&LinkMetrics::total_encrypted)), 9) +
                       column(count_rate_text(link_rate(&LinkMetrics::total_decrypted)), 9) +
                       column(number(errors), 5) + column(number(l.nat_changes_count), 5);
    if (charts) {
      // find instead of the subscript, because watch is const; a link that remember has not
      // recorded simply gets no chart.
      const auto history = watch->link_rtt.find(l.local_link_id);
      if (history != watch->link_rtt.end())
        line += "  " + sparkline(history->second) + " " + range_text(history->second);
    }
    out += line + "\n";
  }
  return out;
}

size_t links_up(const Metrics& metrics) {
  // Counts entries of the link table, whereas the links_count shown beside it is a separate field
  // of the response.
  return static_cast<size_t>(std::count_if(metrics.links.begin(), metrics.links.end(),
                                           [](const LinkMetrics& l) { return l.status != 0; }));
}

nlohmann::ordered_json list_long_json(const std::vector<ConnReading>& readings) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ConnReading& r : readings) {
    // gone is present in both cases but the figures only when metrics were read, so a reader tests
    // gone first and can't take a missing reading for zeros.
    nlohmann::ordered_json entry = {{"peer_node_id", peer_hex(r.conn.peer_node_id)},
                                    {"name", utf8_or_replacement(r.conn.name)},
                                    {"gone", !r.metrics}};
    if (r.metrics) {
      entry["links_up"] = links_up(*r.metrics);
      entry["links_count"] = r.metrics->velt.links_count;
      entry["rtt_last"] = r.metrics->velt.rtt_last;
      entry["bytes_sent_total"] = r.metrics->velt.bytes_sent_total;
      entry["retrans_count"] = r.metrics->velt.retrans_count;
    }
    entries.push_back(std::move(entry));
  }
  return {{"count", readings.size()}, {"connections", std::move(entries)}};
}

std::string list_long_text(const std::vector<ConnReading>& readings) {
  std::string out = pad_right("PEER", 18) + pad_right("NAME", 16) + pad_left("LINKS", 6) +
                    pad_left("RTT ms", 8) + pad_left("SENT BYTES", 14) + pad_left("RETRANS", 9) +
                    "\n";
  for (const ConnReading& r : readings) {
    out += pad_right(peer_hex(r.conn.peer_node_id), 18) + pad_right(display_name(r.conn.name), 16);
    // The word sits right-aligned in the links column and ends the line there; the continue also
    // keeps the dereference below from an empty optional.
    if (!r.metrics) {
      out += pad_left("gone", 6) + "\n";
      continue;
    }
    const Metrics& m = *r.metrics;
    out += pad_left(number(links_up(m)) + "/" + number(m.velt.links_count), 6) +
           pad_left(number(m.velt.rtt_last), 8) + pad_left(number(m.velt.bytes_sent_total), 14) +
           pad_left(number(m.velt.retrans_count), 9) + "\n";
  }
  return out;
}

}  // namespace veltmon
