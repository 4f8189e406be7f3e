// The monitor's protocol module fed well-formed and malformed responses. The responses are
// built byte by byte at the offsets the wire format gives, not through the shared records,
// so a record that drifted from the wire would show here.
#include "client_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../common/case_name.h"

namespace {

using veltmon::ConnList;
using veltmon::ErrorReply;
using veltmon::FrameState;
using veltmon::Metrics;

using Bytes = std::vector<uint8_t>;

// Stores the value low byte first: 0x0104 with width 2 becomes 04 01. The buffer grows with zeros
// when a field lies past its end, so skipped bytes read as zero. Width may be at most 8, the bytes
// of the value.
void put(Bytes& b, size_t offset, uint64_t value, size_t width) {
  if (b.size() < offset + width) b.resize(offset + width);
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The size is only what the header claims. Three bytes come back, and the caller appends a
// matching body or leaves it out on purpose.
Bytes header(size_t size, uint8_t type) {
  Bytes b;
  put(b, 0, size, 2);
  put(b, 2, type, 1);
  return b;
}

// An entry takes 40 bytes, an 8-byte id and a zero-filled 32-byte name field, after a 4-byte
// start: one entry makes 44 bytes, two make 84. Names must stay within 31 bytes to keep a NUL,
// because nothing here checks their length.
Bytes conn_list(const std::vector<std::pair<uint64_t, std::string>>& entries) {
  Bytes b = header(4 + 40 * entries.size(), RSP_CONN_LIST);
  put(b, 3, entries.size(), 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    put(b, 4 + 40 * i, entries[i].first, 8);
    b.resize(4 + 40 * (i + 1), 0);
    std::copy(entries[i].second.begin(), entries[i].second.end(), b.begin() + 12 + 40 * i);
  }
  return b;
}

// A metrics response whose every field holds a distinct value, so a field read from the
// wrong offset cannot pass: connection fields 101.., tun 201.., link j fields 1000 * (j + 1)..
Bytes metrics(size_t links) {
  // The fixed part is 76 bytes and a link record 50, so two links give 176. The puts reach exactly
  // that far, which makes the buffer as long as its header says.
  Bytes b = header(76 + 50 * links, RSP_METRICS);
  put(b, 3, 101, 4);             // rtt_last
  put(b, 7, 102, 4);             // rtt_avg_10
  put(b, 11, 103, 4);            // rtt_avg_100
  put(b, 15, 104, 4);            // jitter
  // The low half is 105, which keeps the 101.. sequence; a decoder that read just 32 bits would
  // return 105 and fail the comparison.
  put(b, 19, 0x1'0000'0069, 8);  // bytes_sent_total, past 32 bits
  put(b, 27, 106, 4);            // retrans_count
  put(b, 31, 107, 4);            // ack_count
  put(b, 35, 108, 4);            // unacked_bytes
  put(b, 39, 109, 4);            // optimal_inflight
  put(b, 43, links, 1);          // links_count
  put(b, 44, 0x2'0000'00C9, 8);  // tun.bytes_read
  put(b, 52, 202, 8);            // tun.bytes_written
  put(b, 60, 203, 4);            // tun.packets_read
  put(b, 64, 204, 4);            // tun.packets_written
  put(b, 68, 205, 4);            // tun.read_errors
  put(b, 72, 206, 4);            // tun.write_errors
  for (size_t j = 0; j < links; ++j) {
    const size_t at = 76 + 50 * j;
    // Apart from the one-byte id and status, a link field holds base plus its own offset, and
    // total_encrypted adds 2^40 to pass 32 bits. For j = 1 the record starts at 126, so bandwidth
    // sits at byte 160 with the value 2034.
    const uint64_t base = 1000 * (j + 1);
    put(b, at + 0, j + 1, 1);                             // local_link_id
    put(b, at + 1, 7, 1);                                 // status
    put(b, at + 2, base + 2, 4);                          // encrypt_errors
    put(b, at + 6, base + 6, 4);                          // decrypt_errors
    put(b, at + 10, base + 10, 4);                        // send_errors
    put(b, at + 14, base + 14, 4);                        // recv_errors
    put(b, at + 18, base + 18 + (uint64_t{1} << 40), 8);  // total_encrypted
    put(b, at + 26, base + 26, 8);                        // total_decrypted
    put(b, at + 34, base + 34, 4);                        // bandwidth
    put(b, at + 38, base + 38, 4);                        // nat_changes_count
    put(b, at + 42, base + 42, 4);                        // rtt_last
    put(b, at + 46, base + 46, 4);                        // tt_last
  }
  return b;
}

// Size 5 covers the 3 header bytes, the code and the closing NUL; a 15-character text therefore
// makes 20 bytes.
Bytes error_response(uint8_t code, const std::string& text) {
  Bytes b = header(5 + text.size(), RSP_ERROR);
  put(b, 3, code, 1);
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

using haldo_test::case_name;

// Framing must find one complete response that fills the buffer, then decoding must accept the
// same bytes. It uses EXPECT because gtest's fatal ASSERT macros need a function returning void;
// after a failed decode the caller goes on with a default Response.
veltmon::Response decode_ok(const Bytes& b) {
  const veltmon::Frame frame = veltmon::frame_response(b);
  EXPECT_EQ(FrameState::kComplete, frame.state) << frame.error;
  EXPECT_EQ(b.size(), frame.size);
  veltmon::Decoded d = veltmon::decode_response(b);
  EXPECT_TRUE(d.response.has_value()) << d.error;
  return d.response ? *d.response : veltmon::Response{};
}

TEST(ClientProtocol, CommandsAreTheWireBytes) {
  EXPECT_EQ((Bytes{0x03, 0x00, 0x01}), veltmon::encode_command(CMD_GET_CONN_LIST));
  EXPECT_EQ((Bytes{0x03, 0x00, 0x03}), veltmon::encode_command(CMD_GET_METRICS));
  EXPECT_EQ((Bytes{0x03, 0x00, 0x04}), veltmon::encode_command(CMD_DISCONNECT));
  // The size is 11, 3 header bytes plus an 8-byte id, and the id goes out low byte first; its
  // eight different bytes would expose a swapped order.
  EXPECT_EQ((Bytes{0x0B, 0x00, 0x02, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}),
            veltmon::encode_select(0x0102030405060708));
}

TEST(ClientProtocol, EmptyListIsFourBytes) {
  const auto r = decode_ok({0x04, 0x00, 0x81, 0x00});
  ASSERT_TRUE(std::holds_alternative<ConnList>(r));
  EXPECT_TRUE(std::get<ConnList>(r).connections.empty());
}

TEST(ClientProtocol, ListEntriesKeepIdsAndNameBytes) {
  const std::string fifteen = "abcdefghijklmno";
  const std::string odd = "a\"b\\c\n\xff";  // names are bytes, not text
  // The decoder must cut each name at its NUL, and a name field of zeros must come back as an
  // empty string.
  const auto r = decode_ok(conn_list({{0x1122334455667788, fifteen}, {1, odd}, {2, ""}}));
  const auto& list = std::get<ConnList>(r).connections;
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(0x1122334455667788u, list[0].peer_node_id);
  EXPECT_EQ(fifteen, list[0].name);
  EXPECT_EQ(odd, list[1].name);
  EXPECT_EQ("", list[2].name);
}

TEST(ClientProtocol, ThirtyOneCharacterNameIsTheLongest) {
  const std::string longest(31, 'n');
  EXPECT_EQ(longest, std::get<ConnList>(decode_ok(conn_list({{9, longest}}))).connections[0].name);
}

TEST(ClientProtocol, MetricsFieldsComeFromTheirOffsets) {
  const auto r = decode_ok(metrics(2));
  ASSERT_TRUE(std::holds_alternative<Metrics>(r));
  const Metrics& m = std::get<Metrics>(r);
  EXPECT_EQ(101u, m.velt.rtt_last);
  EXPECT_EQ(102u, m.velt.rtt_avg_10);
  EXPECT_EQ(103u, m.velt.rtt_avg_100);
  EXPECT_EQ(104u, m.velt.jitter);
  EXPECT_EQ(0x1'0000'0069u, m.velt.bytes_sent_total);
  EXPECT_EQ(106u, m.velt.retrans_count);
  EXPECT_EQ(107u, m.velt.ack_count);
  EXPECT_EQ(108u, m.velt.unacked_bytes);
  EXPECT_EQ(109u, m.velt.optimal_inflight);
  EXPECT_EQ(2u, m.velt.links_count);
  EXPECT_EQ(0x2'0000'00C9u, m.tun.bytes_read);
  EXPECT_EQ(202u, m.tun.bytes_written);
  EXPECT_EQ(203u, m.tun.packets_read);
  EXPECT_EQ(204u, m.tun.packets_written);
  EXPECT_EQ(205u, m.tun.read_errors);
  EXPECT_EQ(206u, m.tun.write_errors);
  ASSERT_EQ(2u, m.links.size());
  // The second link is checked since its offsets also depend on the 50-byte record stride; a wrong
  // stride would still read the first record correctly.
  const veltmon::LinkMetrics& l = m.links[1];
  EXPECT_EQ(2u, l.local_link_id);
  EXPECT_EQ(7u, l.status);
  EXPECT_EQ(2002u, l.encrypt_errors);
  EXPECT_EQ(2006u, l.decrypt_errors);
  EXPECT_EQ(2010u, l.send_errors);
  EXPECT_EQ(2014u, l.recv_errors);
  EXPECT_EQ(2018u + (uint64_t{1} << 40), l.total_encrypted);
  EXPECT_EQ(2026u, l.total_decrypted);
  EXPECT_EQ(2034u, l.bandwidth);
  EXPECT_EQ(2038u, l.nat_changes_count);
  EXPECT_EQ(2042u, l.rtt_last);
  EXPECT_EQ(2046u, l.tt_last);
}

TEST(ClientProtocol, MetricsWithoutLinksAndWithSixteen) {
  EXPECT_TRUE(std::get<Metrics>(decode_ok(metrics(0))).links.empty());
  // Sixteen links are the most a response may carry: 76 + 16 * 50 = 876 bytes. Seventeen, 926
  // bytes, are refused in kBadHeaders.
  const Bytes full = metrics(16);
  ASSERT_EQ(876u, full.size());
  EXPECT_EQ(16u, std::get<Metrics>(decode_ok(full)).links.size());
}

TEST(ClientProtocol, ErrorTextsOfTheServer) {
  const Bytes unknown = error_response(ERR_UNKNOWN_COMMAND, "Unknown command");
  ASSERT_EQ(20u, unknown.size());
  const auto r = decode_ok(unknown);
  ASSERT_TRUE(std::holds_alternative<ErrorReply>(r));
  EXPECT_EQ(1, std::get<ErrorReply>(r).error_code);
  EXPECT_EQ("Unknown command", std::get<ErrorReply>(r).text);
  EXPECT_EQ("", std::get<ErrorReply>(decode_ok(error_response(9, ""))).text);
}

// Headers that no response may have: refused from the 3 header bytes alone, so the client
// never waits for (or holds) the size they claim.
struct BadHeader {
  const char* what;
  size_t size;
  uint8_t type;
  // A part of the message that frame_response must give, so the test also pins the reason for the
  // refusal.
  const char* error_part;
};

// gtest shows a case by its description.
void PrintTo(const BadHeader& c, std::ostream* os) { *os << c.what; }

// The sizes sit close to valid ones. A list has 4 + 40 * n bytes with n up to 255, hence at most
// 10204; 43 is one short of a single entry and 10244 would be 256 entries. Metrics have 76 + 50 *
// n bytes, so 75 and 77 fit no link count. An error needs at least 5.
const BadHeader kBadHeaders[] = {
    {"type 0 is no response", 3, 0x00, "unknown response type 0x00"},
    {"a command is no response", 3, CMD_GET_CONN_LIST, "unknown response type 0x01"},
    {"0x83 is no response", 80, 0x83, "unknown response type 0x83"},
    {"list shorter than its count byte", 3, RSP_CONN_LIST, "RSP_CONN_LIST of 3 bytes"},
    {"list between two entry counts", 43, RSP_CONN_LIST, "RSP_CONN_LIST of 43 bytes"},
    {"list longer than 255 entries", 10244, RSP_CONN_LIST, "RSP_CONN_LIST of 10244 bytes"},
    {"list of size 65535", 65535, RSP_CONN_LIST, "at most 10204"},
    {"metrics shorter than the body", 75, RSP_METRICS, "RSP_METRICS of 75 bytes"},
    {"metrics between two link counts", 77, RSP_METRICS, "RSP_METRICS of 77 bytes"},
    {"metrics with 17 links", 926, RSP_METRICS, "RSP_METRICS of 926 bytes"},
    {"error without room for a NUL", 4, RSP_ERROR, "RSP_ERROR of 4 bytes"},
    {"error of header size", 3, RSP_ERROR, "RSP_ERROR of 3 bytes"},
    {"error longer than a message may be", 4097, RSP_ERROR, "RSP_ERROR of 4097 bytes"},
    {"size 0", 0, RSP_METRICS, "RSP_METRICS of 0 bytes"},
};

class BadHeaderTest : public testing::TestWithParam<BadHeader> {};

// frame_response gets just the header and must answer kMalformed, not kNeedMore, even where the
// claimed size is far larger than what has arrived.
TEST_P(BadHeaderTest, IsMalformedAsSoonAsTheHeaderIsIn) {
  const BadHeader& c = GetParam();
  const Bytes h = header(c.size, c.type);
  const veltmon::Frame frame = veltmon::frame_response(h);
  EXPECT_EQ(FrameState::kMalformed, frame.state);
  EXPECT_NE(std::string::npos, frame.error.find(c.error_part)) << frame.error;
  // For claimed sizes of 3 or more, padding to that size rules out a length mismatch, so
  // decode_response has to refuse the header itself. Smaller claims still get a 3-byte buffer.
  Bytes whole = h;
  whole.resize(c.size < 3 ? 3 : c.size, 0);
  put(whole, 0, c.size, 2);
  EXPECT_FALSE(veltmon::decode_response(whole).response.has_value());
}

INSTANTIATE_TEST_SUITE_P(Responses, BadHeaderTest, testing::ValuesIn(kBadHeaders),
                         case_name<BadHeader>);

// Responses whose header is possible but whose body contradicts it.
struct BadBody {
  const char* what;
  Bytes bytes;
  const char* error_part;
};

// gtest shows a case by its description.
void PrintTo(const BadBody& c, std::ostream* os) { *os << c.what; }

// Works on its own copy, and the offset must lie inside it. The table uses 3 for the list count
// and 43 for links_count, which leaves the header's size as it was.
Bytes with_byte(Bytes b, size_t offset, uint8_t value) {
  b[offset] = value;
  return b;
}

Bytes name_without_nul() {
  Bytes b = conn_list({{5, std::string(31, 'x')}});
  b[4 + 8 + 31] = 'y';  // the field's last byte, which must be the NUL
  return b;
}

Bytes error_without_final_nul() {
  Bytes b = error_response(2, "Connection not found");
  b.back() = '!';
  return b;
}

Bytes error_with_inner_nul() {
  Bytes b = error_response(2, "Connection not found");
  // The text starts at index 4, so this replaces the 'e' of "Connection" while the final NUL stays
  // in place.
  b[8] = 0;
  return b;
}

// Count and real length disagree in both directions. One entry is 44 bytes but count 2 calls for
// 84; two entries are 84 but count 1 calls for 44. metrics(2) is 176 bytes, while links_count 3
// calls for 226 and 0 for 76.
const BadBody kBadBodies[] = {
    {"list count above its entries", with_byte(conn_list({{1, "a"}}), 3, 2),
     "with count 2 (84 expected)"},
    {"list count below its entries", with_byte(conn_list({{1, "a"}, {2, "b"}}), 3, 1),
     "with count 1 (44 expected)"},
    {"name filling its field without a NUL", name_without_nul(), "without its NUL"},
    {"links_count above the records", with_byte(metrics(2), 43, 3),
     "with links_count 3 (226 expected)"},
    {"links_count below the records", with_byte(metrics(2), 43, 0),
     "with links_count 0 (76 expected)"},
    {"links_count 255 in a bare body", with_byte(metrics(0), 43, 255), "links_count 255"},
    {"error text without its final NUL", error_without_final_nul(), "without its final NUL"},
    {"error text with a NUL inside", error_with_inner_nul(), "with a NUL inside"},
};

class BadBodyTest : public testing::TestWithParam<BadBody> {};

TEST_P(BadBodyTest, IsRefusedWithItsReason) {
  const BadBody& c = GetParam();
  // The frame must be complete first; otherwise the refusal below could come from the header and
  // not from the body.
  ASSERT_EQ(FrameState::kComplete, veltmon::frame_response(c.bytes).state);
  const veltmon::Decoded d = veltmon::decode_response(c.bytes);
  EXPECT_FALSE(d.response.has_value());
  EXPECT_NE(std::string::npos, d.error.find(c.error_part)) << d.error;
}

INSTANTIATE_TEST_SUITE_P(Responses, BadBodyTest, testing::ValuesIn(kBadBodies), case_name<BadBody>);

// frame_response accepts bytes after the response, as the back-to-back test shows, but
// decode_response wants exactly one: here 127 bytes meet a header of 126, then 2 bytes cannot even
// hold a header.
TEST(ClientProtocol, DecodeRefusesASpanThatIsNotTheHeadersSize) {
  Bytes b = metrics(1);
  b.push_back(0);  // one byte more than the header says
  EXPECT_FALSE(veltmon::decode_response(b).response.has_value());
  EXPECT_FALSE(veltmon::decode_response(Bytes{0x04, 0x00}).response.has_value());
}

TEST(ClientProtocol, ResponseArrivingByteByByteCompletesWithItsLastByte) {
  const Bytes whole = metrics(3);
  Bytes buffered;
  // Goes through the 225 proper prefixes of a 226-byte response, including the lengths 1 and 2, at
  // which the header itself is still incomplete.
  for (size_t i = 0; i + 1 < whole.size(); ++i) {
    buffered.push_back(whole[i]);
    ASSERT_EQ(FrameState::kNeedMore, veltmon::frame_response(buffered).state) << i;
  }
  buffered.push_back(whole.back());
  EXPECT_EQ(FrameState::kComplete, veltmon::frame_response(buffered).state);
}

TEST(ClientProtocol, BackToBackResponsesFrameOneAtATime) {
  Bytes stream = conn_list({{1, "a"}});
  const Bytes second = error_response(3, "No connection selected");
  stream.insert(stream.end(), second.begin(), second.end());
  const veltmon::Frame first = veltmon::frame_response(stream);
  ASSERT_EQ(FrameState::kComplete, first.state);
  EXPECT_EQ(44u, first.size);
  // A view into stream that starts at byte 44, where the first frame ends; stream must not be
  // resized while the view is in use.
  const auto rest = std::span(stream).subspan(first.size);
  ASSERT_EQ(FrameState::kComplete, veltmon::frame_response(rest).state);
  EXPECT_EQ("No connection selected",
            std::get<ErrorReply>(*veltmon::decode_response(rest).response).text);
}

// An error reply counts as the answer to a list or metrics request, but not to CMD_SELECT, for
// which even an error is no match.
TEST(ClientProtocol, OnlyTheMatchingResponseAnswersACommand) {
  const veltmon::Response list = ConnList{};
  const veltmon::Response m = Metrics{};
  const veltmon::Response error = ErrorReply{};
  EXPECT_TRUE(veltmon::answers(CMD_GET_CONN_LIST, list));
  EXPECT_FALSE(veltmon::answers(CMD_GET_CONN_LIST, m));
  EXPECT_TRUE(veltmon::answers(CMD_GET_METRICS, m));
  EXPECT_FALSE(veltmon::answers(CMD_GET_METRICS, list));
  EXPECT_TRUE(veltmon::answers(CMD_GET_METRICS, error));
  EXPECT_TRUE(veltmon::answers(CMD_GET_CONN_LIST, error));
  EXPECT_FALSE(veltmon::answers(CMD_SELECT, error));
}

}  // namespace
