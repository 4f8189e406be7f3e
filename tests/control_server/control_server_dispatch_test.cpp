// The control server's framing, commands and responses: the connection list, metrics,
// errors and selection, messages cut or joined by the transport, invalid headers, and
// responses that cannot be allocated. Fixtures: control_server_fixture.h.

#include "control_server_fixture.h"

namespace {

using namespace control_server_test;  // NOLINT(google-build-using-namespace)

// ---- Connection list ----------------------------------------------------------------

TEST_P(ControlServer, EmptyListIsFourBytes) {
  host_.connections = nullptr;
  Start();
  const int fd = Connect();
  EXPECT_EQ((Bytes{0x04, 0x00, 0x81, 0x00}), Exchange(fd, Command(CMD_GET_CONN_LIST), 4));
}

TEST_P(ControlServer, ListCarriesTheConnectionsInOrderWithNulPaddedNames) {
  VELT_CONN second{.next = nullptr, .peer_node_id = 0x0102030405060708};
  std::strcpy(second.log_name, "fifteen-chars-x");  // 15 characters: 17 NULs follow
  std::strcpy(conn_.log_name, "alpha");
  conn_.next = &second;
  Start();
  const int fd = Connect();

  Bytes want;
  put(want, 84, 2);
  want.push_back(0x81);
  want.push_back(2);
  put(want, 0x1122334455667788, 8);
  want.insert(want.end(), {'a', 'l', 'p', 'h', 'a'});
  want.resize(want.size() + 27, 0);
  put(want, 0x0102030405060708, 8);
  for (char c : std::string("fifteen-chars-x")) want.push_back(static_cast<uint8_t>(c));
  want.resize(want.size() + 17, 0);
  ASSERT_EQ(84u, want.size());
  EXPECT_EQ(want, Exchange(fd, Command(CMD_GET_CONN_LIST), 84));
}

TEST_P(ControlServer, ListOf300ConnectionsSendsTheFirst255) {
  // The count field has 8 bits; a longer list is cut, never counted modulo 256.
  std::vector<VELT_CONN> many(300);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].peer_node_id = i + 1;
    many[i].next = i + 1 < many.size() ? &many[i + 1] : nullptr;
  }
  host_.connections = many.data();
  Start();
  const int fd = Connect();
  const Bytes got = Exchange(fd, Command(CMD_GET_CONN_LIST), 10204);
  ASSERT_EQ(10204u, got.size());
  EXPECT_EQ(0xDC, got[0]);  // 10204 = 0x27DC, little-endian
  EXPECT_EQ(0x27, got[1]);
  EXPECT_EQ(255, got[3]);
  EXPECT_EQ(255, got[4 + 40 * 254]);  // the last entry is the 255th connection
}

// ---- Metrics ------------------------------------------------------------------------

TEST_P(ControlServer, MetricsCarryEveryFieldAtItsOffset) {
  conn_.rtt_last = 0x1234;
  conn_.rtt_avg_10 = 0x2345;
  conn_.rtt_avg_100 = 0x3456;
  conn_.jitter = 0xFFFF;
  conn_.bytes_sent_total = 4000000000u;  // widened to 64 bits, not sign-extended
  conn_.retransmissions_count = 0x01020304;
  conn_.ack_packets_count = 0x05060708;
  conn_.unacked_bytes = 0x090A0B0C;
  conn_.optimal_inflight = 0x0D0E0F10;
  tun_if tun{.bytes_read = 0x1112131415161718,
             .bytes_written = 0x2122232425262728,
             .packets_read = 0x31323334,
             .packets_written = 0x41424344,
             .read_errors = 0x51525354,
             .write_errors = 0x61626364};
  host_.tun = &tun;
  first_.link_status = 7;
  first_.encrypt_errors = (size_t{1} << 32) + 5;  // narrowed to its low 32 bits: 5
  first_.decrypt_errors = 6;
  first_.send_errors = 0xFFFFFFFF;
  first_.recv_errors = (size_t{7} << 40) | 8;
  first_.total_encrypted = (size_t{1} << 40) + 1;  // 64 bits on the wire: kept whole
  first_.total_decrypted = 0xA1A2A3A4A5A6A7A8;
  first_.rtt_last = 0xBEEF;
  first_.tt_last = 0xCAFE;
  first_.bandwidth = 0xB1B2B3B4;
  first_.nat_changes_count = 3;
  second_.link_status = 9;
  Start();
  const int fd = Connect();

  Bytes want;
  put(want, 176, 2);
  want.push_back(0x82);
  put(want, 0x1234, 4);
  put(want, 0x2345, 4);
  put(want, 0x3456, 4);
  put(want, 0xFFFF, 4);
  put(want, 4000000000u, 8);
  put(want, 0x01020304, 4);
  put(want, 0x05060708, 4);
  put(want, 0x090A0B0C, 4);
  put(want, 0x0D0E0F10, 4);
  want.push_back(2);
  ASSERT_EQ(44u, want.size());
  put(want, 0x1112131415161718, 8);
  put(want, 0x2122232425262728, 8);
  put(want, 0x31323334, 4);
  put(want, 0x41424344, 4);
  put(want, 0x51525354, 4);
  put(want, 0x61626364, 4);
  ASSERT_EQ(76u, want.size());
  want.push_back(1);
  want.push_back(7);
  put(want, 5, 4);
  put(want, 6, 4);
  put(want, 0xFFFFFFFF, 4);
  put(want, 8, 4);
  put(want, (uint64_t{1} << 40) + 1, 8);
  put(want, 0xA1A2A3A4A5A6A7A8, 8);
  put(want, 0xB1B2B3B4, 4);
  put(want, 3, 4);
  put(want, 0xBEEF, 4);
  put(want, 0xCAFE, 4);
  want.push_back(2);
  want.push_back(9);
  want.resize(176, 0);
  EXPECT_EQ(want, Exchange(fd, Select(0x1122334455667788) + Command(CMD_GET_METRICS), 176));
}

TEST_P(ControlServer, MissingTunInterfaceReportsZeros) {
  conn_.links = nullptr;
  conn_.rtt_last = 42;
  Start();
  const int fd = Connect();
  const Bytes got = Exchange(fd, Select(0x1122334455667788) + Command(CMD_GET_METRICS), 76);
  ASSERT_EQ(76u, got.size());
  EXPECT_EQ((Bytes{76, 0, 0x82, 42}), Bytes(got.begin(), got.begin() + 4));
  EXPECT_EQ(0, got[43]) << "links_count";
  EXPECT_EQ(Bytes(32, 0), Bytes(got.begin() + 44, got.end()));
}

struct LinkCountCase {
  size_t links;
  size_t size;
  uint8_t links_count;
};

const LinkCountCase kLinkCounts[] = {
    {0, 76, 0}, {1, 126, 1}, {16, 876, 16}, {17, 876, 16}, {20, 876, 16},
};

class MetricsLinks : public ControlServerWith<LinkCountCase> {};

TEST_P(MetricsLinks, SendsAtMostSixteenLinksInListOrder) {
  std::vector<VELT_LINK> links(Row().links);
  for (size_t i = 0; i < links.size(); ++i) {
    links[i].local_link_id = static_cast<uint8_t>(100 + i);
    links[i].next = i + 1 < links.size() ? &links[i + 1] : nullptr;
  }
  conn_.links = links.empty() ? nullptr : links.data();
  Start();
  const int fd = Connect();
  const Bytes got = Exchange(fd, Select(0x1122334455667788) + Command(CMD_GET_METRICS), Row().size);
  ASSERT_EQ(Row().size, got.size());
  EXPECT_EQ(Row().size, size_t{got[0]} | size_t{got[1]} << 8);
  EXPECT_EQ(Row().links_count, got[43]);
  for (size_t j = 0; j < Row().links_count; ++j) EXPECT_EQ(100 + j, got[76 + 50 * j]);
}

INSTANTIATE_TEST_SUITE_P(Counts, MetricsLinks, OnBothTransports(kLinkCounts),
                         TransportAndRowName<LinkCountCase>([](const LinkCountCase& c) {
                           return "Links" + std::to_string(c.links);
                         }));

// ---- Errors and selection -----------------------------------------------------------

TEST_P(ControlServer, ErrorResponsesAreExact) {
  Start();
  const int fd = Connect();
  EXPECT_EQ(27u, kNoSelection.size());
  EXPECT_EQ(25u, kNotFound.size());
  ASSERT_EQ(20u, kUnknown.size());
  EXPECT_EQ((Bytes{0x14, 0x00, 0xFF, 0x01}), Bytes(kUnknown.begin(), kUnknown.begin() + 4));

  EXPECT_EQ(kNoSelection, Exchange(fd, Command(CMD_GET_METRICS), 27)) << "fresh client";
  EXPECT_EQ(kNotFound, Exchange(fd, Select(0xDEAD) + Command(CMD_GET_METRICS), 25));
  EXPECT_EQ(kNotFound, Exchange(fd, Command(CMD_GET_METRICS), 25)) << "the selection stays";
  EXPECT_EQ(kNoSelection, Exchange(fd, Select(0) + Command(CMD_GET_METRICS), 27)) << "0 clears";
  for (uint8_t type : {0x00, 0x05, 0x7F, 0x81, 0x82, 0xFF}) {
    EXPECT_EQ(kUnknown, Exchange(fd, Command(type), 20)) << "type " << int{type};
  }
  EXPECT_EQ(kUnknown, Exchange(fd, Command(0x00, 100), 20)) << "payload is skipped";
  EXPECT_EQ(1u, control_server_get_client_count(&server_)) << "the client stays connected";
  EXPECT_EQ(4u + 40, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size());
}

TEST_P(ControlServer, SelectUsesTheFirstEightPayloadBytesAndIgnoresShortPayloads) {
  Start();
  const int fd = Connect();
  // size 10: seven payload bytes, consumed without an answer and without effect.
  Bytes short_select = Command(CMD_SELECT, 10);
  for (size_t i = 3; i < 10; ++i) short_select[i] = 0x88 - static_cast<uint8_t>(i - 3) * 0x11;
  EXPECT_EQ(Bytes{}, Exchange(fd, short_select, 0));
  EXPECT_EQ(kNoSelection, Exchange(fd, Command(CMD_GET_METRICS), 27));

  Bytes long_select = Select(0x1122334455667788);
  long_select.resize(40, 0xEE);
  long_select[0] = 40;
  const Bytes got = Exchange(fd, long_select + Command(CMD_GET_METRICS), 176);
  ASSERT_EQ(176u, got.size());
  EXPECT_EQ(0x82, got[2]);
}

TEST_P(ControlServer, SelectionIsPerClientAndLookedUpAnewForEachRequest) {
  Start();
  const int a = Connect();
  const int b = Connect();
  EXPECT_EQ(Bytes{}, Exchange(a, Select(0x1122334455667788), 0));
  EXPECT_EQ(176u, Exchange(a, Command(CMD_GET_METRICS), 176).size());
  EXPECT_EQ(kNoSelection, Exchange(b, Command(CMD_GET_METRICS), 27));

  host_.connections = nullptr;  // the connection goes away: the selection stays
  EXPECT_EQ(kNotFound, Exchange(a, Command(CMD_GET_METRICS), 25));
  host_.connections = &conn_;  // and metrics resume once it is back
  EXPECT_EQ(176u, Exchange(a, Command(CMD_GET_METRICS), 176).size());
}

// ---- Framing ------------------------------------------------------------------------

TEST_P(ControlServer, MessageArrivingByteByByteIsDispatchedOnce) {
  Start();
  const int fd = Connect();
  const Bytes metrics = Command(CMD_GET_METRICS, 7);  // four payload bytes to skip
  for (size_t i = 0; i + 1 < metrics.size(); ++i) {
    EXPECT_EQ(Bytes{}, Exchange(fd, Bytes{metrics[i]}, 0)) << "answered early at byte " << i;
  }
  EXPECT_EQ(kNoSelection, Exchange(fd, Bytes{metrics.back()}, 27));
  EXPECT_EQ(1u, CountLines(LogLines(), "[LOG] Received command type=0x03 size=7"));
}

TEST_P(ControlServer, SeveralMessagesInOneReadAreAnsweredInOrder) {
  Start();
  const int fd = Connect();
  const Bytes request = Command(CMD_GET_METRICS) + Select(0x1122334455667788) + Command(0x42) +
                        Command(CMD_GET_CONN_LIST) + Command(CMD_GET_METRICS);
  const Bytes got = Exchange(fd, request, 27 + 20 + 44 + 176);
  ASSERT_EQ(27u + 20 + 44 + 176, got.size());
  EXPECT_EQ(kNoSelection, Bytes(got.begin(), got.begin() + 27));
  EXPECT_EQ(kUnknown, Bytes(got.begin() + 27, got.begin() + 47));
  EXPECT_EQ(0x81, got[49]);
  EXPECT_EQ(0x82, got[93]);
}

TEST_P(ControlServer, MessagesLargerThanOneReadAreReassembled) {
  Start();
  const int fd = Connect();
  // Three messages of 4000 bytes and one of the maximum 4096: the 4096-byte buffer fills,
  // is drained and refilled across reads, and a message always restarts at its front.
  const Bytes request = Command(CMD_GET_CONN_LIST, 4000) + Command(CMD_GET_CONN_LIST, 4000) +
                        Command(CMD_GET_CONN_LIST, 4000) + Command(CMD_GET_CONN_LIST, 4096);
  const Bytes got = Exchange(fd, request, 4 * 44);
  EXPECT_EQ(4u * 44, got.size());
  EXPECT_EQ(1u, control_server_get_client_count(&server_));
}

TEST_P(ControlServer, DisconnectClosesAtOnceAndDropsTheRestOfTheRead) {
  Start();
  const int fd = Connect();
  Send(fd, Command(CMD_DISCONNECT) + Command(CMD_GET_CONN_LIST));
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_EQ(0u, control_server_get_client_count(&server_));
  const auto lines = LogLines();
  EXPECT_EQ(1u, CountLines(lines, "[LOG] Client requested disconnect"));
  EXPECT_EQ(1u, CountLines(lines, "[LOG] Client connection closed"));
  EXPECT_EQ(0u, CountLines(lines, "[LOG] Sent RSP_CONN_LIST count=1"));
}

const uint16_t kInvalidSizes[] = {0, 1, 2, 4097, 5000, 0xFFFF};

class InvalidHeader : public ControlServerWith<uint16_t> {};

TEST_P(InvalidHeader, ClosesTheClientAndHandlesNothingAfterIt) {
  Start();
  const int fd = Connect();
  Bytes bad;
  put(bad, Row(), 2);
  bad.push_back(CMD_GET_CONN_LIST);
  Send(fd, bad + Command(CMD_GET_CONN_LIST) + Command(CMD_GET_METRICS));
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_EQ(0u, control_server_get_client_count(&server_));
  const auto lines = LogLines();
  EXPECT_EQ(1u, CountLines(lines, "[ERROR] Invalid message header from client"));
  for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.find("Received command"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, InvalidHeader, OnBothTransports(kInvalidSizes),
                         TransportAndRowName<uint16_t>([](uint16_t size) {
                           return "Size" + std::to_string(size);
                         }));

TEST_P(ControlServer, TwoBytesWaitForTheRestOfTheHeader) {
  Start();
  const int fd = Connect();
  EXPECT_EQ(Bytes{}, Exchange(fd, Bytes{0x02, 0x00}, 0));  // size 2 is not judged yet
  control_server_process_updates(&server_);
  EXPECT_EQ(1u, control_server_get_client_count(&server_));
  Send(fd, Bytes{0x01});
  EXPECT_TRUE(ClosedByServer(fd));
}

// ---- Responses that cannot be allocated ------------------------------------------------

struct ResponseCase {
  const char* name;
  Bytes before;            // sent and handled first, unharmed
  uint8_t type;            // the command whose response is walked
  size_t size;             // of its response
  const char* diagnostic;  // ERROR when its response cannot be allocated, or none
};

const ResponseCase kResponseCases[] = {
    {"ConnectionList", {}, CMD_GET_CONN_LIST, 44, "Failed to allocate connection list buffer"},
    {"Metrics", Select(0x1122334455667788), CMD_GET_METRICS, 176,
     "Failed to allocate metrics buffer"},
    {"UnknownCommand", {}, 0x42, 20, nullptr},
    {"NoSelection", {}, CMD_GET_METRICS, 27, nullptr},
    {"NotFound", Select(0xDEAD), CMD_GET_METRICS, 25, nullptr},
};

class ResponseAllocation : public ControlServerWith<ResponseCase> {};

TEST_P(ResponseAllocation, FailedResponseIsNeitherSentNorLoggedAndTheClientStays) {
  const ResponseCase& c = Row();
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
  Start();
  const int fd = Connect();
  Exchange(fd, c.before, 0);
  int failures = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 100) << "the response was never sent";
    const size_t blocks_before = u_allocated_blocks();
    const auto lines_before = LogLines();
    const size_t received_before = CountLinesStartingWith(lines_before, "[LOG] Received command");
    u_fail_allocation_after(n);
    Send(fd, Command(c.type));
    for (int i = 0;
         i < 500 && CountLinesStartingWith(LogLines(), "[LOG] Received command") == received_before;
         ++i) {
      Pump(1);
    }
    u_fail_allocation_after(-1);
    const Bytes got = Receive(fd, 0);
    if (!got.empty()) {
      EXPECT_EQ(c.size, got.size());
      EXPECT_EQ(CountLinesStartingWith(lines_before, "[LOG] Sent ") + 1,
                CountLinesStartingWith(LogLines(), "[LOG] Sent "));
      break;
    }
    ++failures;
    EXPECT_EQ(CountLinesStartingWith(lines_before, "[LOG] Sent "),
              CountLinesStartingWith(LogLines(), "[LOG] Sent "))
        << "allocation " << n;
    EXPECT_EQ(CountLinesStartingWith(lines_before, "[TX] "),
              CountLinesStartingWith(LogLines(), "[TX] "))
        << "allocation " << n;
    EXPECT_EQ(blocks_before, u_allocated_blocks()) << "allocation " << n;
    EXPECT_EQ(1u, control_server_get_client_count(&server_)) << "allocation " << n;
  }
  EXPECT_GE(failures, 1);
  debug_disable_file_output();
  const std::string text = ReadFile(log);
  if (c.diagnostic != nullptr) {
    const char* function = c.type == CMD_GET_CONN_LIST ? "send_conn_list" : "send_metrics";
    EXPECT_EQ(static_cast<size_t>(failures),
              CountDiagnostics(text, {"ERROR", function, c.diagnostic}))
        << text;
  } else {
    EXPECT_EQ(std::string::npos, text.find("[ERROR]")) << "an error response fails silently";
  }
  EXPECT_EQ(44u, Exchange(fd, Command(CMD_GET_CONN_LIST), 44).size()) << "the next is answered";
}

INSTANTIATE_TEST_SUITE_P(Responses, ResponseAllocation, OnBothTransports(kResponseCases),
                         TransportAndRowName<ResponseCase>([](const ResponseCase& c) {
                           return std::string(c.name);
                         }));

}  // namespace
