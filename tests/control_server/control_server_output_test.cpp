// The control server's output queue: answers a monitor does not read at once wait whole and
// in order, or the monitor is closed as a slow reader; the write interest follows the queue.
// Fixtures: control_server_fixture.h.

#include "control_server_fixture.h"

namespace {

using namespace control_server_test;  // NOLINT(google-build-using-namespace)

// ---- Monitors that do not read, leave, stall or come in floods -------------------------

// A monitor that asks again and again without reading: the answers fill its 4 KiB receive
// buffer and the server's 4 KiB send buffer, then the client's output queue. It either gets
// every answer whole and in order once it reads, or it is closed as a slow reader; never a
// cut answer followed by more bytes.
struct FloodCase {
  const char* name;
  uint8_t type;        // the command repeated
  size_t answer_size;  // of each answer
  int requests;
  bool slow_reader;  // the answers cannot all wait: the client is closed
};

const FloodCase kFloodCases[] = {
    {"ListsWithinTheBound", CMD_GET_CONN_LIST, 10204, 5, false},
    {"ListFlood", CMD_GET_CONN_LIST, 10204, 3000, true},
    {"MetricsWithinTheBound", CMD_GET_METRICS, 876, 70, false},
    {"MetricsFlood", CMD_GET_METRICS, 876, 3000, true},
    {"ErrorsWithinTheBound", 0x42, 20, 3000, false},
    {"ErrorFlood", 0x42, 20, 20000, true},
};

class Flood : public ControlServerWith<FloodCase> {};

TEST_P(Flood, AnswersArriveWholeAndInOrderOrTheClientIsClosed) {
  const FloodCase& c = Row();
  std::vector<VELT_CONN> many(255);  // the longest list answer
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].peer_node_id = i + 1;
    many[i].next = i + 1 < many.size() ? &many[i + 1] : nullptr;
  }
  std::vector<VELT_LINK> links(20);  // the longest metrics answer: 16 of them
  for (size_t i = 0; i < links.size(); ++i) {
    links[i].local_link_id = static_cast<uint8_t>(i);
    links[i].next = i + 1 < links.size() ? &links[i + 1] : nullptr;
  }
  many[0].links = links.data();
  host_.connections = many.data();
  const std::string log = CaptureLoggerTo(dir_ + "/logger.txt");
  Start();
  const int fd = Connect(4096);
  Exchange(fd, Select(1), 0);
  const Bytes answer = Exchange(fd, Command(c.type), c.answer_size);  // one, read at once
  ASSERT_EQ(c.answer_size, answer.size());
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(server_.clients->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  int send_buffer = 0;  // as the system sets it: doubled, for its bookkeeping
  socklen_t option_size = sizeof send_buffer;
  ASSERT_EQ(0, getsockopt(server_.clients->fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, &option_size));

  Bytes requests;
  for (int i = 0; i < c.requests; ++i) {
    const Bytes one = Command(c.type);
    requests.insert(requests.end(), one.begin(), one.end());
  }
  SendWhilePolling(fd, requests);
  Pump(50);  // the monitor reads nothing yet
  if (!c.slow_reader) {
    ASSERT_EQ(1u, control_server_get_client_count(&server_));
    EXPECT_GT(server_.clients->out_queued, 0u) << "the socket could not take them all";
    EXPECT_EQ(1, server_.clients->watching_writes);
  }

  Bytes got;
  bool closed = false;
  uint8_t chunk[16384];
  const size_t all = c.answer_size * static_cast<size_t>(c.requests);
  for (int i = 0; i < 20000 && !closed && got.size() < all; ++i) {
    Pump(1);
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
      if (n <= 0) break;
    }
  }
  const size_t whole = got.size() / answer.size();
  for (size_t i = 0; i < whole; ++i) {
    ASSERT_TRUE(std::equal(answer.begin(), answer.end(), got.begin() + i * answer.size()))
        << "answer " << i << " is not whole";
  }
  const size_t tail = got.size() % answer.size();
  EXPECT_TRUE(std::equal(got.end() - tail, got.end(), answer.begin())) << "a cut answer";
  EXPECT_EQ(c.slow_reader, closed);
  if (tail != 0) {
    EXPECT_TRUE(closed) << "only the last bytes before the close may be cut";
  }

  const auto lines = LogLines();
  const size_t sent = CountLinesStartingWith(lines, "[LOG] Sent ") - 1;  // less the first
  const size_t slow = CountLinesStartingWith(lines, "[ERROR] Client is a slow reader (");
  debug_disable_file_output();
  const std::string text = ReadFile(log);
  if (c.slow_reader) {
    EXPECT_EQ(0u, control_server_get_client_count(&server_));
    EXPECT_EQ(1u, slow);
    EXPECT_EQ(1, haldo_test::count_of(text, "submit() Client is a slow reader (")) << text;
    // Logged as sent: what the monitor got, plus what was still queued at the close and
    // what the server's socket held (the close resets the connection: the server had not
    // read all requests).
    EXPECT_GE(sent, whole);
    EXPECT_LE(sent,
              whole +
                  (internal::kOutputQueueLimit + static_cast<size_t>(send_buffer)) / c.answer_size +
                  2);
    EXPECT_LT(sent, static_cast<size_t>(c.requests));
  } else {
    EXPECT_EQ(all, got.size());
    EXPECT_EQ(0u, slow);
    EXPECT_EQ(static_cast<size_t>(c.requests), sent);
    EXPECT_EQ(0u, server_.clients->out_queued);
    EXPECT_EQ(0, server_.clients->watching_writes) << "writes are watched only while queued";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Flood, OnBothTransports(kFloodCases),
                         TransportAndRowName<FloodCase>([](const FloodCase& c) {
                           return std::string(c.name);
                         }));

// Answers that must wait for the socket turn write interest on and, once sent, off again,
// in place: the client keeps its registration (the same socket id, no add or remove counted).
TEST_P(ControlServer, QueuedAnswersKeepTheClientsRegistration) {
  std::vector<VELT_CONN> many(255);  // long list answers fill the socket quickly
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].peer_node_id = i + 1;
    many[i].next = i + 1 < many.size() ? &many[i + 1] : nullptr;
  }
  host_.connections = many.data();
  Start();
  const int fd = Connect(4096);
  ASSERT_EQ(1u, control_server_get_client_count(&server_));
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(server_.clients->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  void* id = server_.clients->socket_id;
  size_t made = 0, ended = 0;
  uasync_get_stats(ua_, nullptr, nullptr, &made, &ended);
  Bytes requests;
  for (int i = 0; i < 5; ++i) {
    const Bytes one = Command(CMD_GET_CONN_LIST);
    requests.insert(requests.end(), one.begin(), one.end());
  }
  SendWhilePolling(fd, requests);
  Pump(20);
  ASSERT_EQ(1u, control_server_get_client_count(&server_));
  EXPECT_EQ(1, server_.clients->watching_writes);
  EXPECT_GT(server_.clients->out_queued, 0u);
  const Bytes got = Receive(fd, 5 * 10204);
  EXPECT_EQ(5u * 10204u, got.size());
  EXPECT_EQ(0, server_.clients->watching_writes);
  EXPECT_EQ(id, server_.clients->socket_id);
  void* looked_up = nullptr;
  ASSERT_EQ(0, uasync_lookup_socket(ua_, server_.clients->fd, &looked_up));
  EXPECT_EQ(id, looked_up);
  size_t made_after = 0, ended_after = 0;
  uasync_get_stats(ua_, nullptr, nullptr, &made_after, &ended_after);
  EXPECT_EQ(made, made_after);
  EXPECT_EQ(ended, ended_after);
}

}  // namespace
