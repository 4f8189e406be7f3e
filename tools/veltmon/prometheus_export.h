// Every connection's metrics in the Prometheus text exposition format (version 0.0.4), and
// the atomic write of that text for node_exporter's textfile collector.
//
// Names follow that ecosystem's conventions: a haldo_ prefix, base units in the name (times
// are taken as milliseconds, as render.h says, and exported as seconds), counters end in
// _total. Connection series carry the labels peer (16 lower-case hex digits) and name; link
// series add link (the local link id). The tun interface belongs to the whole tunnel, so its six
// counters are exported once, without labels.
#ifndef HALDO_TOOLS_VELTMON_PROMETHEUS_EXPORT_H
#define HALDO_TOOLS_VELTMON_PROMETHEUS_EXPORT_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_protocol.h"

namespace veltmon {

struct ExportedConnection {
  ConnEntry conn;
  Metrics metrics;
};

// The exposition text. listed is the number of connections the list had (some may have gone
// before their metrics were read); tun comes from the last metrics response, if any.
std::string prometheus_text(const std::vector<ExportedConnection>& connections, size_t listed,
                            const std::optional<TunMetrics>& tun);

// A label value: valid UTF-8, with backslash, double quote and newline escaped.
std::string label_value(std::string_view bytes);

// Writes content to path atomically: a temporary file in the same directory (a name that
// starts with a dot, which the textfile collector skips), then rename over path. The file
// gets the mode a newly created file would have (0666 less the umask). Throws Failure
// (exit status 1) with the reason; the temporary file is removed then.
void write_textfile(const std::string& path, const std::string& content);

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_PROMETHEUS_EXPORT_H
