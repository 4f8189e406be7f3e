// Test helpers for the veltmon suites: real child processes with their output captured and
// a time bound on every wait, a scratch directory, a haldo-demo host on a free port, and a
// scripted stand-in for the control server.
#ifndef HALDO_TESTS_VELTMON_PROCESSES_H
#define HALDO_TESTS_VELTMON_PROCESSES_H

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltmon_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Who a child runs as, when it is not this process's user: only root can ask for it. The
// child gets no supplementary groups.
struct Identity {
  uid_t uid;
  gid_t gid;
};

// A running child: standard input /dev/null, standard output and error captured.
class Process {
 public:
  // Starts argv[0] (a path) with argv in cwd (empty: this process's directory), as user
  // (this process's identity when unset; exit status 125 when it cannot be taken).
  Process(const std::vector<std::string>& argv, const std::string& cwd = "",
          std::optional<Identity> user = std::nullopt);
  ~Process();  // kills and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads output until done(out) is true or limit has passed; returns done(out).
  bool read_until(const std::function<bool(const std::string& out)>& done,
                  std::chrono::milliseconds limit);
  // Sends sig (when the child still runs).
  void signal(int sig);
  // Reads everything until the child exits, at most limit (then SIGKILL). The exit status,
  // or 128 + the signal that ended it.
  int finish(std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(int timeout_ms);  // one poll and read of both pipes; false when both are closed

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end, at most limit.
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s,
           const std::string& cwd = "", std::optional<Identity> user = std::nullopt);

// haldo-demo in a scratch directory on a port the kernel picks; address() is its first line.
class DemoHost {
 public:
  explicit DemoHost(const std::vector<std::string>& options = {"--frozen"},
                    const std::string& listen = "127.0.0.1:0");
  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  Process& process() { return process_; }
  // Signals the host and waits for it: its exit status.
  int stop(int sig = SIGTERM);

 private:
  ScratchDir dir_;
  Process process_;
  std::string address_;
};

// A stand-in for the control server on 127.0.0.1, one connection at a time, on its own
// thread: every complete command the monitor sends goes to the handler, whose Reply is sent
// back as it is (any bytes at all).
class FakeServer {
 public:
  struct Reply {
    Bytes bytes;
    bool close_after = false;  // close the connection after sending bytes
  };
  // type: the command's type byte; message: the whole command.
  using Handler = std::function<Reply(uint8_t type, const Bytes& message)>;

  explicit FakeServer(Handler handler);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  std::string address() const;

 private:
  void serve();
  void serve_client(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// Protocol bytes for scripted answers.
Bytes conn_list_response(const std::vector<std::pair<uint64_t, std::string>>& entries);
Bytes error_response(uint8_t code, const std::string& text);
Bytes metrics_response(size_t links);

}  // namespace veltmon_test

#endif  // HALDO_TESTS_VELTMON_PROCESSES_H
