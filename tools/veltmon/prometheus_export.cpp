/*
 * Turns decoded metrics into the Prometheus text format and puts such a text into a file in one
 * step. Three tables describe the series of connections, links and the tun interface;
 * prometheus_text walks them in order and asks each row for its value, so a new metric is a new
 * row. Label values pass through label_value, which makes names sent by the server fit between
 * quotes. write_textfile takes the finished text and does not look into it; it reports trouble by
 * throwing Failure.
 */
#include "prometheus_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "render.h"
#include "session.h"

namespace veltmon {

namespace {

// Whole milliseconds as seconds, exactly: 18 -> "0.018".
std::string seconds_from_ms(uint64_t ms) {
  // Works on integers, so no floating-point rounding gets into the output. The remainder has 1 to
  // 3 digits and is filled up to 3: 1005 gives "5", then "005", and "1.005" in all. Without the
  // zeros it would read 1.5.
  std::string fraction = std::to_string(ms % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(ms / 1000) + "." + fraction;
}

// value returns finished text, not a number, so rows that convert milliseconds and rows that print
// plain counts fit in one table.
struct ConnSeries {
  const char* name;
  const char* type;
  const char* help;
  std::function<std::string(const Metrics&)> value;
};

// The same for one link; prometheus_text calls value once for each link of each connection.
struct LinkSeries {
  const char* name;
  const char* type;
  const char* help;
  std::function<std::string(const LinkMetrics&)> value;
};

// Each row sets exactly one of the two pointers, by the width of its field. prometheus_text
// follows counter_32 whenever counter_64 is null, so a row with neither would dereference a null
// pointer. There is no type member because all rows are written as counters.
struct TunSeries {
  const char* name;
  const char* help;
  uint64_t TunMetrics::*counter_64;
  uint32_t TunMetrics::*counter_32;
};

// Takes the widest type, so 8-bit, 32-bit and 64-bit fields all widen into it without loss.
std::string n(uint64_t value) { return std::to_string(value); }

// The order of the rows is the order of the output. Names ending in _seconds go through
// seconds_from_ms and all others print the field unchanged; a new row has to keep name and
// conversion in step.
const ConnSeries kConnSeries[] = {
    {"haldo_connection_rtt_last_seconds", "gauge", "Last round-trip time of the connection.",
     [](const Metrics& m) { return seconds_from_ms(m.velt.rtt_last); }},
    {"haldo_connection_rtt_avg_10_seconds", "gauge",
     "Round-trip time of the connection averaged over 10 samples.",
     [](const Metrics& m) { return seconds_from_ms(m.velt.rtt_avg_10); }},
    {"haldo_connection_rtt_avg_100_seconds", "gauge",
     "Round-trip time of the connection averaged over 100 samples.",
     [](const Metrics& m) { return seconds_from_ms(m.velt.rtt_avg_100); }},
    {"haldo_connection_jitter_seconds", "gauge", "Round-trip jitter of the connection.",
     [](const Metrics& m) { return seconds_from_ms(m.velt.jitter); }},
    {"haldo_connection_sent_bytes_total", "counter", "Bytes sent on the connection.",
     [](const Metrics& m) { return n(m.velt.bytes_sent_total); }},
    {"haldo_connection_retransmissions_total", "counter", "Retransmissions on the connection.",
     [](const Metrics& m) { return n(m.velt.retrans_count); }},
    {"haldo_connection_acks_total", "counter", "Acknowledgement packets of the connection.",
     [](const Metrics& m) { return n(m.velt.ack_count); }},
    {"haldo_connection_unacked_bytes", "gauge", "Bytes sent and not yet acknowledged.",
     [](const Metrics& m) { return n(m.velt.unacked_bytes); }},
    {"haldo_connection_optimal_inflight_bytes", "gauge",
     "The connection's optimal amount of data in flight.",
     [](const Metrics& m) { return n(m.velt.optimal_inflight); }},
    {"haldo_connection_links", "gauge", "Links of the connection (at most 16 are reported).",
     [](const Metrics& m) { return n(m.velt.links_count); }},
};

const LinkSeries kLinkSeries[] = {
    {"haldo_link_status", "gauge", "Status code of the link, as the tunnel sets it.",
     [](const LinkMetrics& l) { return n(l.status); }},
    {"haldo_link_rtt_last_seconds", "gauge", "Last round-trip time of the link.",
     [](const LinkMetrics& l) { return seconds_from_ms(l.rtt_last); }},
    {"haldo_link_tt_last_seconds", "gauge", "Last transit time of the link.",
     [](const LinkMetrics& l) { return seconds_from_ms(l.tt_last); }},
    {"haldo_link_bandwidth", "gauge", "Bandwidth figure of the link, in the tunnel's own unit.",
     [](const LinkMetrics& l) { return n(l.bandwidth); }},
    {"haldo_link_encrypted_total", "counter", "Encryption total of the link.",
     [](const LinkMetrics& l) { return n(l.total_encrypted); }},
    {"haldo_link_decrypted_total", "counter", "Decryption total of the link.",
     [](const LinkMetrics& l) { return n(l.total_decrypted); }},
    {"haldo_link_encrypt_errors_total", "counter", "Encryption errors on the link.",
     [](const LinkMetrics& l) { return n(l.encrypt_errors); }},
    {"haldo_link_decrypt_errors_total", "counter", "Decryption errors on the link.",
     [](const LinkMetrics& l) { return n(l.decrypt_errors); }},
    {"haldo_link_send_errors_total", "counter", "Send errors on the link.",
     [](const LinkMetrics& l) { return n(l.send_errors); }},
    {"haldo_link_receive_errors_total", "counter", "Receive errors on the link.",
     [](const LinkMetrics& l) { return n(l.recv_errors); }},
    {"haldo_link_nat_changes_total", "counter", "NAT address changes seen on the link.",
     [](const LinkMetrics& l) { return n(l.nat_changes_count); }},
};

const TunSeries kTunSeries[] = {
    {"haldo_tun_read_bytes_total", "Bytes read from the tun interface.", &TunMetrics::bytes_read,
     nullptr},
    {"haldo_tun_written_bytes_total", "Bytes written to the tun interface.",
     &TunMetrics::bytes_written, nullptr},
    {"haldo_tun_read_packets_total", "Packets read from the tun interface.", nullptr,
     &TunMetrics::packets_read},
    {"haldo_tun_written_packets_total", "Packets written to the tun interface.", nullptr,
     &TunMetrics::packets_written},
    {"haldo_tun_read_errors_total", "Read errors of the tun interface.", nullptr,
     &TunMetrics::read_errors},
    {"haldo_tun_write_errors_total", "Write errors of the tun interface.", nullptr,
     &TunMetrics::write_errors},
};

// Written once per family, ahead of its samples. The help text goes in unescaped, so the tables
// must not use a backslash or a line break in it.
std::string family_head(const char* name, const char* type, const char* help) {
  return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Leaves out the braces so that link series can append their own label. The peer id keeps two
// connections of the same name apart.
std::string conn_labels(const ConnEntry& conn) {
  return "peer=\"" + peer_hex(conn.peer_node_id) + "\",name=\"" + label_value(conn.name) + "\"";
}

// Takes the error number as an argument because the cleanup before it calls close and unlink,
// which may change errno.
[[noreturn]] void write_failure(const std::string& path, const char* step, int err) {
  throw Failure(kExitFailure, "cannot write " + path + ": " + step + ": " + std::strerror(err));
}

}  // namespace

// Escapes the three characters that would end or distort a quoted label value: a"b becomes a\"b.
// Going byte by byte is sound in UTF-8, since these ASCII codes do not occur inside a longer
// sequence.
std::string label_value(std::string_view bytes) {
  std::string out;
  for (char c : utf8_or_replacement(bytes)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Series are the outer loop and connections the inner one, because the format wants all samples of
// a family together under its head. listed is passed separately, as connections can be fewer when
// some vanished after the list was read. With no connections the heads are still written.
std::string prometheus_text(const std::vector<ExportedConnection>& connections, size_t listed,
                            const std::optional<TunMetrics>& tun) {
  std::string out = family_head("haldo_connections", "gauge",
                                "Connections listed by the tunnel's control server.");
  out += "haldo_connections " + n(listed) + "\n";
  for (const ConnSeries& series : kConnSeries) {
    out += family_head(series.name, series.type, series.help);
    for (const ExportedConnection& c : connections)
      out += std::string(series.name) + "{" + conn_labels(c.conn) + "} " + series.value(c.metrics) +
             "\n";
  }
  for (const LinkSeries& series : kLinkSeries) {
    out += family_head(series.name, series.type, series.help);
    // Two connections with 3 links each give 6 samples per family, told apart by peer and link id.
    for (const ExportedConnection& c : connections)
      for (const LinkMetrics& link : c.metrics.links)
        out += std::string(series.name) + "{" + conn_labels(c.conn) + ",link=\"" +
               n(link.local_link_id) + "\"} " + series.value(link) + "\n";
  }
  // The tun counters belong to the tunnel as a whole, so they appear once and without labels. When
  // they are not known the families are left out, since a 0 would look like a real reading.
  if (tun) {
    for (const TunSeries& series : kTunSeries) {
      const uint64_t value =
          series.counter_64 ? (*tun).*series.counter_64 : uint64_t{(*tun).*series.counter_32};
      out += family_head(series.name, "counter", series.help);
      out += std::string(series.name) + " " + n(value) + "\n";
    }
  }
  return out;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the complete new one. It must be the same directory because rename
// does not work across file systems.
void write_textfile(const std::string& path, const std::string& content) {
  const size_t slash = path.rfind('/');
  // The slash stays with the directory: "out/x.prom" gives "out/" and "x.prom", and "/x.prom"
  // gives "/", so dir is not empty and dir.back() is valid.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw Failure(kExitUsage, "--textfile '" + path + "' names no file");
  // For "x.prom" this is "./.x.prom.XXXXXX". The random ending keeps it from matching *.prom, the
  // files node_exporter's collector reads.
  std::string temp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
  // mkostemp replaces the X's inside temp itself, so from here on temp holds the real name that
  // unlink and rename need.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) write_failure(path, "creating a temporary file", errno);

  // For failures while fd is still open. The caller's errno is copied into err before close and
  // unlink run, and write_failure throws, so no step after a give_up call is reached.
  const auto give_up = [&](const char* step, int err) {
    close(fd);
    unlink(temp.c_str());
    write_failure(path, step, err);
  };
  // The umask can only be read by setting it, so it is set and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // mkostemp creates the file for its owner alone, which would keep out a collector running as
  // another user. This gives the mode of an ordinarily created file: with umask 022, 0644.
  if (fchmod(fd, 0666 & ~mask) != 0) give_up("fchmod", errno);
  // write may take only part of the data, so the loop goes on from what was accepted; a call
  // interrupted before writing anything is repeated from the same place. Empty content skips the
  // loop and yields an empty file.
  for (size_t written = 0; written < content.size();) {
    const ssize_t w = write(fd, content.data() + written, content.size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) give_up("write", errno);
    written += static_cast<size_t>(w);
  }
  // Forces the data to disk before the rename, so that after a crash the target name does not
  // stand for a file whose content never arrived.
  if (fsync(fd) != 0) give_up("fsync", errno);
  // Some errors show only at close. give_up is not used here because it would close the descriptor
  // a second time.
  if (close(fd) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    write_failure(path, "close", err);
  }
  // Replaces an existing target in one step. If it fails, the old file is untouched and only the
  // temporary one is removed.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    write_failure(path, "rename", err);
  }
}

}  // namespace veltmon
