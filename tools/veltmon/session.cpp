/*
 * Carries commands over one non-blocking socket, with poll doing the waiting so that each wait can
 * end at a deadline. The constructor connects; list, metrics and metrics_of encode a command and
 * hand it to request, which sends it, gathers input in buffer_ until a frame is complete, decodes
 * it and checks that it answers the command. select only sends, so nothing is read for it. A
 * transport or protocol failure is thrown with fd_ still open and perhaps half a command or
 * response in flight, so the session should then be dropped; a ServerError comes after its frame
 * was consumed, so the session can go on.
 */
#include "session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veltmon {

namespace {

using Clock = std::chrono::steady_clock;

// Cuts to tenths rather than rounding: 2000 ms gives "2 s", 1250 ms gives "1.2 s", 50 ms gives "0
// s".
std::string seconds_text(std::chrono::milliseconds ms) {
  const long long whole = ms.count() / 1000;
  const long long tenths = ms.count() % 1000 / 100;
  char text[48];
  if (tenths != 0) {
    std::snprintf(text, sizeof text, "%lld.%lld s", whole, tenths);
  } else {
    std::snprintf(text, sizeof text, "%lld s", whole);
  }
  return text;
}

// Waits for events on fd until deadline; false when the time ran out. EINTR (a signal that
// a caller handles) counts as time not yet run out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a negative time-out from poll, which would take it as no limit. Less than one
    // millisecond left counts as none.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the cast within int; when a capped poll returns 0, the loop measures the time
    // left again.
    const int n = poll(&p, 1, static_cast<int>(left.count() > 60000 ? 60000 : left.count()));
    // POLLERR and POLLHUP land here too, so true means that the next call on fd will not block,
    // not that it will succeed.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the following call report the error
  }
}

}  // namespace

ServerError::ServerError(const ErrorReply& reply)
    : Failure(kExitServerError, reply.text + " (server error " +
                                    std::to_string(static_cast<int>(reply.error_code)) + ")"),
      error_code_(reply.error_code) {}

Session::Session(const Address& address, std::string address_text,
                 std::chrono::milliseconds timeout)
    : address_text_(std::move(address_text)), timeout_(timeout) {
  fd_ = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    const int err = errno;
    throw Failure(kExitFailure,
                  "cannot connect to " + address_text_ + ": socket: " + std::strerror(err));
  }
  // One deadline for the whole connect, retries on a full backlog included.
  const auto deadline = Clock::now() + timeout_;
  const bool local = address.storage.ss_family == AF_UNIX;
  // The destructor does not run for a constructor that throws, so each failure path from here on
  // closes fd_ itself.
  const auto timed_out = [&] {
    close(fd_);
    fd_ = -1;
    throw Failure(kExitFailure, "cannot connect to " + address_text_ + ": timed out after " +
                                    seconds_text(timeout_));
  };
  int err = 0;
  for (;;) {
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
      err = 0;
      break;
    }
    err = errno;
    // A Unix socket whose backlog is full refuses a non-blocking connect for now: again soon.
    if (local && err == EAGAIN) {
      if (Clock::now() >= deadline) timed_out();
      (void)poll(nullptr, 0, 10);
      continue;
    }
    if (err == EINPROGRESS) {
      if (!wait_for(fd_, POLLOUT, deadline)) timed_out();
      // Writable only means that the attempt has ended; SO_ERROR holds its outcome, 0 when
      // connected.
      socklen_t len = sizeof err;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    break;
  }
  if (err != 0) {
    close(fd_);
    fd_ = -1;
    // The socket file's mode or a directory on its path keeps this user out.
    if (local && (err == EACCES || err == EPERM))
      throw Failure(kExitFailure, "permission denied: " + unix_socket_path(address.storage));
    throw Failure(kExitFailure, "cannot connect to " + address_text_ + ": " + std::strerror(err));
  }
  // Commands are small and each waits for its answer: without this, the second of two
  // back-to-back writes (select, then get metrics) waits for the server's delayed ACK, about
  // 40 ms per connection on Linux.
  if (address.storage.ss_family == AF_INET || address.storage.ss_family == AF_INET6) {
    const int one = 1;
    (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// Closes without CMD_DISCONNECT; a caller that wants the goodbye calls disconnect first.
Session::~Session() {
  if (fd_ >= 0) close(fd_);
}

void Session::fail(const std::string& what) const {
  throw Failure(kExitFailure, address_text_ + ": " + what);
}

void Session::send_all(const std::vector<uint8_t>& bytes) {
  // deadline_ is time_point::max() until limit_to is called, so by default timeout_ alone decides.
  const auto deadline = std::min(Clock::now() + timeout_, deadline_);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE below instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EINTR) {
      if (!wait_for(fd_, POLLOUT, deadline))
        fail("timed out after " + seconds_text(timeout_) + " sending a command");
      continue;
    }
    if (err == EPIPE || err == ECONNRESET) fail("server closed the connection");
    fail(std::string("send: ") + std::strerror(err));
  }
}

Response Session::request(uint8_t command, const std::vector<uint8_t>& bytes) {
  // The server never sends unasked: bytes still buffered now belong to no command.
  if (!buffer_.empty()) fail("malformed response: bytes the server sent unasked");
  send_all(bytes);
  // Counted afresh after the send, so a request can take up to about twice timeout_ unless
  // deadline_ comes first.
  const auto deadline = std::min(Clock::now() + timeout_, deadline_);
  for (;;) {
    const Frame frame = frame_response(buffer_);
    if (frame.state == FrameState::kMalformed) fail("malformed response: " + frame.error);
    if (frame.state == FrameState::kComplete) {
      Decoded decoded = decode_response(std::span(buffer_).first(frame.size));
      if (!decoded.response) fail("malformed response: " + decoded.error);
      // Removed before the checks below, so that a ServerError leaves buffer_ at a frame boundary.
      // Bytes beyond this frame stay and make the next request fail.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frame.size));
      if (!answers(command, *decoded.response))
        fail(std::string("malformed response: ") + response_name(*decoded.response) +
             " does not answer the command sent");
      if (const auto* error = std::get_if<ErrorReply>(&*decoded.response))
        throw ServerError(*error);
      return std::move(*decoded.response);
    }
    if (!wait_for(fd_, POLLIN, deadline)) fail("no response within " + seconds_text(timeout_));
    uint8_t chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      // A response may arrive in pieces: one of 10000 bytes takes at least three rounds (4096,
      // 4096, 1808).
      buffer_.insert(buffer_.end(), chunk, chunk + n);
      continue;
    }
    if (n == 0) {
      fail(buffer_.empty() ? "server closed the connection"
                           : "server closed the connection in the middle of a response");
    }
    const int err = errno;
    // poll can report a socket ready that then has nothing to read; the loop waits again under the
    // same deadline.
    if (err == EAGAIN || err == EINTR) continue;
    if (err == ECONNRESET) fail("server closed the connection");
    fail(std::string("recv: ") + std::strerror(err));
  }
}

std::vector<ConnEntry> Session::list() {
  // Relies on answers() passing only a ConnList here: another alternative would make std::get
  // throw std::bad_variant_access, which is not a Failure.
  return std::get<ConnList>(request(CMD_GET_CONN_LIST, encode_command(CMD_GET_CONN_LIST)))
      .connections;
}

void Session::select(uint64_t peer_node_id) { send_all(encode_select(peer_node_id)); }

Metrics Session::metrics() {
  return std::get<Metrics>(request(CMD_GET_METRICS, encode_command(CMD_GET_METRICS)));
}

Metrics Session::metrics_of(uint64_t peer_node_id) {
  // Select goes first, so that the server has switched connection when it reads the get. Only the
  // get is answered, hence its command alone is passed to request.
  std::vector<uint8_t> pair = encode_select(peer_node_id);
  const std::vector<uint8_t> get = encode_command(CMD_GET_METRICS);
  pair.insert(pair.end(), get.begin(), get.end());
  return std::get<Metrics>(request(CMD_GET_METRICS, pair));
}

void Session::disconnect() noexcept {
  if (fd_ < 0) return;
  const std::vector<uint8_t> bytes = encode_command(CMD_DISCONNECT);
  (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd_);
  // Makes a second call do nothing and keeps the destructor from closing a descriptor number that
  // may since belong to something else.
  fd_ = -1;
}

}  // namespace veltmon
