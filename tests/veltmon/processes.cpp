/*
 * Runs programs as child processes and plays a server over loopback TCP for tests. A child's
 * stdout and stderr arrive through two pipes that one poll step empties; waiting for output and
 * waiting for the exit both repeat that step under a deadline, and the exit status is kept once
 * the child is reaped. The fake server runs on its own thread, cuts the byte stream into messages
 * by their size field and sends what the handler returns, until a byte in the stop pipe ends it.
 */
#include "processes.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace veltmon_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as no limit at all.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void put(Bytes& b, size_t offset, uint64_t value, size_t width) {
  if (b.size() < offset + width) b.resize(offset + width);
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltmon-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 std::optional<Identity> user) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Built before fork, since allocating in the child could hang on a lock another thread held. The
  // strings stay owned by argv.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {  // only async-signal-safe calls until exec: the test may have threads
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Groups go first, because after setuid to an ordinary user the process may no longer change
    // them. Exit codes 125, 126 and 127 tell a failed identity change, chdir and execv apart.
    if (user && (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0))
      _exit(125);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end, the reads in pump would never reach end of file.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  // A negative status means finish has not reaped the child yet. The check on pid_ matters after a
  // failed fork, as kill with -1 would signal every process it may.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Returns false only once both pipes are closed; a timeout also returns true, so callers must
// check their own deadline. poll skips a negative descriptor, which lets one stream go on after
// the other has ended.
bool Process::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  if (poll(fds, 2, timeout_ms) <= 0) return true;
  std::string* sinks[2] = {&out_, &err_};
  int* fd_of[2] = {&out_fd_, &err_fd_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char chunk[4096];
    const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      sinks[i]->append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fd_of[i]);
      *fd_of[i] = -1;
    }
  }
  return true;
}

bool Process::read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done(out_) && remaining_ms(deadline) > 0)
    if (!pump(remaining_ms(deadline))) break;
  // Asked again, since the last pump may have brought the text just as time ran out.
  return done(out_);
}

void Process::signal(int sig) {
  if (status_ < 0 && pid_ > 0) kill(pid_, sig);
}

int Process::finish(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  const auto deadline = Clock::now() + limit;
  // Draining comes before waiting, as a child blocked on a full pipe would never exit.
  while (remaining_ms(deadline) > 0 && pump(remaining_ms(deadline))) {
  }
  // A child may close its outputs and still run, so its exit is polled every 10 ms until the
  // deadline.
  int raw = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 && remaining_ms(deadline) > 0) usleep(10000);
  if (done == 0) {  // over its time: the test reads this as a failure
    kill(pid_, SIGKILL);
    waitpid(pid_, &raw, 0);
  }
  // Death by signal becomes 128 plus the signal number, so a child killed above for being late
  // gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
           const std::string& cwd, std::optional<Identity> user) {
  Process p(argv, cwd, user);
  Result r;
  r.status = p.finish(limit);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// The child's first stdout line is taken as the address. dir_ must be declared ahead of process_,
// because members are initialised in declaration order and the child starts in that directory.
DemoHost::DemoHost(const std::vector<std::string>& options, const std::string& listen)
    : process_(
          [&] {
            std::vector<std::string> argv{HALDO_DEMO_PATH, "--listen", listen};
            argv.insert(argv.end(), options.begin(), options.end());
            return argv;
          }(),
          dir_.path()) {
  if (process_.read_until([](const std::string& out) { return out.find('\n') != out.npos; }, 10s))
    address_ = process_.out().substr(0, process_.out().find('\n'));
}

int DemoHost::stop(int sig) {
  process_.signal(sig);
  return process_.finish(10s);
}

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 4) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake server set-up failed");
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket, pipe and handler_ are ready. The handler runs on this thread,
  // so state it shares with the test needs synchronisation.
  thread_ = std::thread([this] { serve(); });
}

// The byte is never read, so it stays visible to both poll loops: serve_client leaves first, then
// serve. The descriptors are closed after the join because the thread still polls them.
FakeServer::~FakeServer() {
  (void)!write(stop_pipe_[1], "", 1);
  thread_.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string FakeServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve_client(fd);
  }
}

void FakeServer::serve_client(int fd) {
  Bytes buffered;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    uint8_t chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffered.insert(buffered.end(), chunk, chunk + n);
    bool closing = false;
    while (!closing && buffered.size() >= 3) {
      // Low byte first: 0B 00 gives 11. An incomplete message stays in buffered for the next recv.
      const size_t size = buffered[0] | buffered[1] << 8;
      if (size < 3 || buffered.size() < size) break;
      const Bytes message(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(size));
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(size));
      if (message[2] == 0x04) {  // CMD_DISCONNECT: the server closes
        closing = true;
        break;
      }
      const Reply reply = handler_(message[2], message);
      // An empty reply sends nothing, which lets a handler leave a command unanswered.
      // MSG_NOSIGNAL keeps a client that has gone from killing the test with SIGPIPE.
      if (!reply.bytes.empty())
        (void)send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      closing = reply.close_after;
    }
    if (closing) break;
  }
  close(fd);
}

Bytes conn_list_response(const std::vector<std::pair<uint64_t, std::string>>& entries) {
  Bytes b;
  put(b, 0, 4 + 40 * entries.size(), 2);
  put(b, 2, 0x81, 1);
  put(b, 3, entries.size(), 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    put(b, 4 + 40 * i, entries[i].first, 8);
    b.resize(4 + 40 * (i + 1), 0);
    // The name field begins after the 4-byte start and the 8-byte id; a name may have at most 31
    // bytes to keep its NUL.
    std::memcpy(b.data() + 12 + 40 * i, entries[i].second.data(), entries[i].second.size());
  }
  return b;
}

Bytes error_response(uint8_t code, const std::string& text) {
  Bytes b;
  put(b, 0, 5 + text.size(), 2);
  put(b, 2, 0xFF, 1);
  put(b, 3, code, 1);
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

Bytes metrics_response(size_t links) {
  // Zero-filled to full length, so fields not set below read as 0; link j reports an rtt_last of
  // 40 + j.
  Bytes b(76 + 50 * links, 0);
  put(b, 0, 76 + 50 * links, 2);
  put(b, 2, 0x82, 1);
  put(b, 3, 42, 4);       // rtt_last
  put(b, 19, 123456, 8);  // bytes_sent_total
  put(b, 43, links, 1);
  put(b, 44, 777, 8);  // tun.bytes_read
  for (size_t j = 0; j < links; ++j) {
    put(b, 76 + 50 * j, j + 1, 1);        // local_link_id
    put(b, 76 + 50 * j + 42, 40 + j, 4);  // rtt_last
  }
  return b;
}

}  // namespace veltmon_test
