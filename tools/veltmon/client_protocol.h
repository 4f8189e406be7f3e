// The monitor's side of the veltmon protocol: commands as bytes to send, and the framing and
// decoding of the server's responses. No sockets here: the caller moves the bytes, so every
// function can be fed any bytes at all (the unit tests and the fuzz target do).
//
// Responses are judged against what the protocol allows before anything is believed: the
// type must be one of the three responses, and the header's size must be one that type can
// have (a connection list is 4 + 40 * count bytes, at most 10204; metrics are 76 + 50 * links
// bytes with at most 16 links; an error is its code, a text and a NUL). A size outside that
// is a malformed response, never a reason to wait for (or allocate) that many bytes.
#ifndef HALDO_TOOLS_VELTMON_CLIENT_PROTOCOL_H
#define HALDO_TOOLS_VELTMON_CLIENT_PROTOCOL_H

#include <haldo/veltmon_protocol.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace veltmon {

// The longest error response taken: the protocol's own message limit. The server's three
// texts need 27 bytes at most.
inline constexpr size_t kMaxErrorResponseSize = VELTMON_MAX_MSG_SIZE;

// ---- Commands ---------------------------------------------------------------------------

// A command without payload: CMD_GET_CONN_LIST, CMD_GET_METRICS or CMD_DISCONNECT.
std::vector<uint8_t> encode_command(uint8_t type);

// CMD_SELECT of peer_node_id (0 clears the selection): 11 bytes.
std::vector<uint8_t> encode_select(uint64_t peer_node_id);

// ---- Responses, decoded ---------------------------------------------------------------
// Plain (unpacked) copies of the wire records, with the wire fields' names.

struct ConnEntry {
  uint64_t peer_node_id = 0;
  std::string name;  // the bytes before the field's first NUL, as sent: any bytes at all
};

struct ConnList {
  std::vector<ConnEntry> connections;
};

struct ConnMetrics {
  uint32_t rtt_last = 0;
  uint32_t rtt_avg_10 = 0;
  uint32_t rtt_avg_100 = 0;
  uint32_t jitter = 0;
  uint64_t bytes_sent_total = 0;
  uint32_t retrans_count = 0;
  uint32_t ack_count = 0;
  uint32_t unacked_bytes = 0;
  uint32_t optimal_inflight = 0;
  uint8_t links_count = 0;
};

struct TunMetrics {
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint32_t packets_read = 0;
  uint32_t packets_written = 0;
  uint32_t read_errors = 0;
  uint32_t write_errors = 0;
};

struct LinkMetrics {
  uint8_t local_link_id = 0;
  uint8_t status = 0;
  uint32_t encrypt_errors = 0;
  uint32_t decrypt_errors = 0;
  uint32_t send_errors = 0;
  uint32_t recv_errors = 0;
  uint64_t total_encrypted = 0;
  uint64_t total_decrypted = 0;
  uint32_t bandwidth = 0;
  uint32_t nat_changes_count = 0;
  uint32_t rtt_last = 0;
  uint32_t tt_last = 0;
};

struct Metrics {
  ConnMetrics velt;
  TunMetrics tun;
  std::vector<LinkMetrics> links;  // links_count records, in the server's order
};

struct ErrorReply {
  uint8_t error_code = 0;
  std::string text;  // without its NUL
};

using Response = std::variant<ConnList, Metrics, ErrorReply>;

// ---- Framing and decoding -------------------------------------------------------------

enum class FrameState {
  kNeedMore,   // the header or part of the message has not arrived yet
  kComplete,   // the first `size` buffered bytes are one whole response
  kMalformed,  // the header names no response the protocol allows: give the stream up
};

struct Frame {
  FrameState state = FrameState::kNeedMore;
  size_t size = 0;    // kComplete: the response's length in bytes
  std::string error;  // kMalformed: what is wrong, one line
};

// Judges the response at the front of buffered (the bytes received so far, possibly more
// than one message). Reads only the header, so a malformed size is refused as soon as the
// header is in.
Frame frame_response(std::span<const uint8_t> buffered);

struct Decoded {
  std::optional<Response> response;  // set on success
  std::string error;                 // otherwise: what is wrong, one line
};

// Decodes one complete response: exactly the bytes frame_response called complete.
// Refuses what the header check cannot see: a list count that disagrees with the size, a
// name without its NUL, a links_count that disagrees with the size, an error text without
// its final NUL or with a NUL inside.
Decoded decode_response(std::span<const uint8_t> message);

// True when response is an answer the protocol allows to command: RSP_CONN_LIST or RSP_ERROR
// to CMD_GET_CONN_LIST, RSP_METRICS or RSP_ERROR to CMD_GET_METRICS.
bool answers(uint8_t command, const Response& response);

// "RSP_METRICS", "RSP_CONN_LIST", "RSP_ERROR": the kind of a decoded response.
const char* response_name(const Response& response);

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_CLIENT_PROTOCOL_H
