#include "client_protocol.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltmon {

namespace {

// Headers and records are copied with memcpy in both directions and no field is byte-swapped, so a
// big-endian build would misread the multi-byte ones.
static_assert(std::endian::native == std::endian::little, "records go to the wire as-is");

constexpr size_t kListHead = VELTMON_HEADER_SIZE + sizeof(veltmon_rsp_conn_list);  // 4
constexpr size_t kMetricsHead = VELTMON_HEADER_SIZE + VELTMON_METRICS_BODY_SIZE;   // 76
constexpr size_t kErrorHead = VELTMON_HEADER_SIZE + sizeof(veltmon_rsp_error);     // 4
constexpr size_t kMaxListSize =
    kListHead + VELTMON_CONN_INFO_SIZE * VELTMON_MAX_CONN_LIST_ENTRIES;  // 10204
constexpr size_t kMaxMetricsSize = kMetricsHead + VELTMON_LINK_METRICS_SIZE * VELTMON_MAX_LINKS;
// size_problem spells these limits out in its texts, so a changed protocol constant stops the
// build until the texts follow: 4 + 40 * 255 = 10204 and 76 + 50 * 16 = 876.
static_assert(kMaxListSize == 10204 && kMaxMetricsSize == 876);

std::string hex_byte(uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[b >> 4] + kDigits[b & 15];
}

// The caller must have checked that a whole header is there. memcpy is used because the bytes may
// start at any alignment.
veltmon_msg_header read_header(std::span<const uint8_t> bytes) {
  veltmon_msg_header hdr;
  std::memcpy(&hdr, bytes.data(), sizeof hdr);
  return hdr;
}

// The size rule of each response type, from the header alone; empty when the size fits.
std::string size_problem(const veltmon_msg_header& hdr) {
  const size_t size = hdr.size;
  const std::string got = " of " + std::to_string(size) + " bytes";
  switch (hdr.type) {
    case RSP_CONN_LIST:
      // The lower bound is tested first, since size - kListHead would wrap below it. 84 bytes pass
      // as two entries ((84 - 4) % 40 is 0), 85 do not, and 4 bytes are a valid empty list.
      if (size < kListHead || size > kMaxListSize || (size - kListHead) % VELTMON_CONN_INFO_SIZE)
        return "RSP_CONN_LIST" + got + " (4 + 40 per connection, at most 10204, expected)";
      return {};
    case RSP_METRICS:
      if (size < kMetricsHead || size > kMaxMetricsSize ||
          (size - kMetricsHead) % VELTMON_LINK_METRICS_SIZE)
        return "RSP_METRICS" + got + " (76 + 50 per link, at most 876, expected)";
      return {};
    case RSP_ERROR:
      // The smallest error is the head plus the NUL of an empty text, 5 bytes. decode_response
      // relies on this minimum when it subtracts both from the message size.
      if (size < kErrorHead + 1 || size > kMaxErrorResponseSize)
        return "RSP_ERROR" + got + " (5 to 4096 expected)";
      return {};
    default:
      return "unknown response type " + hex_byte(hdr.type) + " (size " + std::to_string(size) + ")";
  }
}

// Precondition: message holds count entries, which decode_response has checked. An empty list is
// also a valid result, so the caller has to look at *error to tell a failure.
ConnList decode_list_entries(std::span<const uint8_t> message, size_t count, std::string* error) {
  ConnList list;
  list.connections.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    veltmon_conn_info info;
    std::memcpy(&info, message.data() + kListHead + i * VELTMON_CONN_INFO_SIZE, sizeof info);
    // The search is bounded by the field, so a name that fills it without a NUL is refused instead
    // of running on into the next record.
    const void* nul = std::memchr(info.name, '\0', sizeof info.name);
    if (nul == nullptr) {
      *error = "RSP_CONN_LIST entry " + std::to_string(i) + " has a name without its NUL";
      return {};
    }
    const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - info.name);
    list.connections.push_back(ConnEntry{info.peer_node_id, std::string(info.name, length)});
  }
  return list;
}

// Relies on decode_response having matched links_count to the message length; the loop below
// copies that many records without another check.
Metrics decode_metrics(std::span<const uint8_t> message) {
  veltmon_rsp_metrics body;
  std::memcpy(&body, message.data() + VELTMON_HEADER_SIZE, sizeof body);
  Metrics m;
  // Field by field: the packed records' members cannot be bound to references.
  m.velt = ConnMetrics{body.velt.rtt_last,   body.velt.rtt_avg_10,       body.velt.rtt_avg_100,
                       body.velt.jitter,     body.velt.bytes_sent_total, body.velt.retrans_count,
                       body.velt.ack_count,  body.velt.unacked_bytes,    body.velt.optimal_inflight,
                       body.velt.links_count};
  m.tun = TunMetrics{body.tun.bytes_read,      body.tun.bytes_written, body.tun.packets_read,
                     body.tun.packets_written, body.tun.read_errors,   body.tun.write_errors};
  m.links.reserve(body.velt.links_count);
  for (size_t j = 0; j < body.velt.links_count; ++j) {
    veltmon_link_metrics l;
    std::memcpy(&l, message.data() + kMetricsHead + j * VELTMON_LINK_METRICS_SIZE, sizeof l);
    m.links.push_back(LinkMetrics{l.local_link_id, l.status, l.encrypt_errors, l.decrypt_errors,
                                  l.send_errors, l.recv_errors, l.total_encrypted,
                                  l.total_decrypted, l.bandwidth, l.nat_changes_count, l.rtt_last,
                                  l.tt_last});
  }
  return m;
}

// A decoded response, built in place in the result. A temporary Response moved into the
// optional makes GCC 12 warn falsely (maybe-uninitialized) at -O2 with the sanitizers.
template <typename Reply>
Decoded decoded(Reply&& reply) {
  Decoded result;
  result.response.emplace(std::in_place_type<std::decay_t<Reply>>, std::forward<Reply>(reply));
  return result;
}

}  // namespace

// The payload length passed is 0, so the header is the whole message.
std::vector<uint8_t> encode_command(uint8_t type) {
  veltmon_msg_header hdr;
  veltmon_build_header(&hdr, 0, type);
  std::vector<uint8_t> bytes(sizeof hdr);
  std::memcpy(bytes.data(), &hdr, sizeof hdr);
  return bytes;
}

std::vector<uint8_t> encode_select(uint64_t peer_node_id) {
  veltmon_msg_header hdr;
  veltmon_build_header(&hdr, sizeof(veltmon_cmd_select), CMD_SELECT);
  const veltmon_cmd_select select{peer_node_id};
  std::vector<uint8_t> bytes(sizeof hdr + sizeof select);
  std::memcpy(bytes.data(), &hdr, sizeof hdr);
  std::memcpy(bytes.data() + sizeof hdr, &select, sizeof select);
  return bytes;
}

Frame frame_response(std::span<const uint8_t> buffered) {
  // A default Frame means kNeedMore with size 0.
  if (buffered.size() < VELTMON_HEADER_SIZE) return {};
  const veltmon_msg_header hdr = read_header(buffered);
  // The header is judged before the length is compared, so an impossible size is reported at once
  // and not waited for. With a valid size of 76, 50 buffered bytes ask for more, while 200 give a
  // complete frame of 76 and leave 124 for the caller's next call.
  if (std::string problem = size_problem(hdr); !problem.empty())
    return Frame{FrameState::kMalformed, 0, std::move(problem)};
  if (buffered.size() < hdr.size) return {};
  return Frame{FrameState::kComplete, hdr.size, {}};
}

Decoded decode_response(std::span<const uint8_t> message) {
  if (message.size() < VELTMON_HEADER_SIZE) return {std::nullopt, "response shorter than a header"};
  const veltmon_msg_header hdr = read_header(message);
  if (std::string problem = size_problem(hdr); !problem.empty()) return {std::nullopt, problem};
  if (hdr.size != message.size())
    return {std::nullopt, "response of " + std::to_string(message.size()) +
                              " bytes whose header says " + std::to_string(hdr.size)};

  switch (hdr.type) {
    case RSP_CONN_LIST: {
      const size_t count = message[VELTMON_HEADER_SIZE];
      if (message.size() != kListHead + VELTMON_CONN_INFO_SIZE * count)
        return {std::nullopt, "RSP_CONN_LIST of " + std::to_string(message.size()) +
                                  " bytes with count " + std::to_string(count) + " (" +
                                  std::to_string(kListHead + VELTMON_CONN_INFO_SIZE * count) +
                                  " expected)"};
      std::string error;
      ConnList list = decode_list_entries(message, count, &error);
      if (!error.empty()) return {std::nullopt, error};
      return decoded(std::move(list));
    }
    case RSP_METRICS: {
      const size_t links =
          message[VELTMON_HEADER_SIZE + offsetof(veltmon_velt_metrics, links_count)];
      if (message.size() != kMetricsHead + VELTMON_LINK_METRICS_SIZE * links)
        return {std::nullopt, "RSP_METRICS of " + std::to_string(message.size()) +
                                  " bytes with links_count " + std::to_string(links) + " (" +
                                  std::to_string(kMetricsHead + VELTMON_LINK_METRICS_SIZE * links) +
                                  " expected)"};
      return decoded(decode_metrics(message));
    }
    default: {  // RSP_ERROR: size_problem let no other type through
      const auto text = message.subspan(kErrorHead, message.size() - kErrorHead - 1);
      if (message.back() != 0) return {std::nullopt, "RSP_ERROR text without its final NUL"};
      if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        return {std::nullopt, "RSP_ERROR text with a NUL inside"};
      return decoded(
          ErrorReply{message[VELTMON_HEADER_SIZE],
                     std::string(reinterpret_cast<const char*>(text.data()), text.size())});
    }
  }
}

bool answers(uint8_t command, const Response& response) {
  // An error answers just the two commands that ask for data. For any other command, such as
  // CMD_SELECT, no response at all is accepted, not even an error.
  if (std::holds_alternative<ErrorReply>(response))
    return command == CMD_GET_METRICS || command == CMD_GET_CONN_LIST;
  if (command == CMD_GET_CONN_LIST) return std::holds_alternative<ConnList>(response);
  if (command == CMD_GET_METRICS) return std::holds_alternative<Metrics>(response);
  return false;
}

const char* response_name(const Response& response) {
  if (std::holds_alternative<ConnList>(response)) return "RSP_CONN_LIST";
  if (std::holds_alternative<Metrics>(response)) return "RSP_METRICS";
  // ErrorReply is the one alternative left in the variant.
  return "RSP_ERROR";
}

}  // namespace veltmon
