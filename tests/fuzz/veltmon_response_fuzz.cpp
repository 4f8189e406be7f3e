// Arbitrary bytes as the control server's answers, through the monitor's framing and
// decoding and on into everything veltmon prints from a decoded response (text, JSON, the
// exposition format, a watch frame with rates and charts). The first byte sets how many
// bytes each simulated receive adds (1 to 128); the rest is the stream. Sanitizers are the
// oracle, with the decoder's own promises: a complete frame is never longer than the
// largest response, and a decoded response agrees with its size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client_protocol.h"
#include "prometheus_export.h"
#include "render.h"

namespace {

void render_everything(const veltmon::Response& response, veltmon::WatchState* watch) {
  const veltmon::ConnEntry conn{0x1122334455667788, "fuzz"};
  if (const auto* list = std::get_if<veltmon::ConnList>(&response)) {
    (void)veltmon::list_text(list->connections);
    (void)veltmon::json_line(veltmon::list_json(list->connections));
    for (const veltmon::ConnEntry& entry : list->connections) {
      (void)veltmon::display_name(entry.name);
      (void)veltmon::label_value(entry.name);
    }
  } else if (const auto* metrics = std::get_if<veltmon::Metrics>(&response)) {
    if (metrics->links.size() != metrics->velt.links_count) __builtin_trap();
    (void)veltmon::metrics_text(conn, *metrics);
    (void)veltmon::json_line(veltmon::metrics_json(conn, *metrics));
    (void)veltmon::prometheus_text({{conn, *metrics}}, 1, metrics->tun);
    watch->remember(*metrics);
    watch->seconds_since_previous = 0.5;
    (void)veltmon::metrics_text(conn, *metrics, watch);
    watch->previous = *metrics;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t per_receive = (data[0] & 0x7f) + 1u;
  veltmon::WatchState watch;
  watch.charts = true;
  std::vector<uint8_t> buffered;
  for (size_t pos = 1; pos < size;) {
    const size_t n = size - pos < per_receive ? size - pos : per_receive;
    buffered.insert(buffered.end(), data + pos, data + pos + n);
    pos += n;
    for (;;) {
      const veltmon::Frame frame = veltmon::frame_response(buffered);
      if (frame.state == veltmon::FrameState::kMalformed) return 0;  // the stream is given up
      if (frame.state == veltmon::FrameState::kNeedMore) break;
      if (frame.size > 10204 || frame.size > buffered.size()) __builtin_trap();
      const veltmon::Decoded decoded =
          veltmon::decode_response(std::span(buffered).first(frame.size));
      if (decoded.response.has_value() == !decoded.error.empty()) __builtin_trap();
      if (decoded.response) render_everything(*decoded.response, &watch);
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(frame.size));
    }
  }
  return 0;
}
