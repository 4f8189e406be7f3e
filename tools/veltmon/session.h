// One monitor connection to a control server: connect with a time limit, send a command,
// read its response through the protocol module, say goodbye. Every failure is thrown as a
// veltmon::Failure that carries the program's exit status and a one-line message.
#ifndef HALDO_TOOLS_VELTMON_SESSION_H
#define HALDO_TOOLS_VELTMON_SESSION_H

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "address.h"
#include "client_protocol.h"

namespace veltmon {

// Exit statuses of veltmon.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,      // no server, timed out, connection closed, malformed response, I/O
  kExitUsage = 2,        // bad command line, ADDR or PEER
  kExitServerError = 3,  // the server answered with RSP_ERROR
};

class Failure : public std::runtime_error {
 public:
  Failure(int exit_status, const std::string& message)
      : std::runtime_error(message), exit_status_(exit_status) {}
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_;
};

// The server's RSP_ERROR, thrown by Session::list and Session::metrics.
class ServerError : public Failure {
 public:
  explicit ServerError(const ErrorReply& reply);
  uint8_t error_code() const { return error_code_; }

 private:
  uint8_t error_code_;
};

class Session {
 public:
  // Connects to address (shown in messages as address_text); gives up after timeout.
  Session(const Address& address, std::string address_text, std::chrono::milliseconds timeout);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::vector<ConnEntry> list();
  void select(uint64_t peer_node_id);  // no answer comes back
  Metrics metrics();
  // select and metrics in one write: the pair costs one round trip, not two.
  Metrics metrics_of(uint64_t peer_node_id);
  // Every later wait also ends at deadline (a scrape bounded as a whole).
  void limit_to(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // CMD_DISCONNECT and close, ignoring failures: the server closes its side anyway.
  void disconnect() noexcept;

 private:
  Response request(uint8_t command, const std::vector<uint8_t>& bytes);
  void send_all(const std::vector<uint8_t>& bytes);
  [[noreturn]] void fail(const std::string& what) const;

  int fd_ = -1;
  std::string address_text_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::vector<uint8_t> buffer_;  // received bytes not yet framed
};

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_SESSION_H
